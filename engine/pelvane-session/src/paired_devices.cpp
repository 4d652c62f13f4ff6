/*
 * Keeps paired devices in step between the stored rows and the in-memory routes. Saving merges the
 * addresses known from the connection, the routes and the row, writes the row, then edits the
 * routes and tells the event sink; forgetting takes one address out of both places. A device's own
 * route is filed under a fallback id derived from its device id, so the two sides find each other
 * without a lookup table. The storage lock is taken for the repository calls and released before
 * the routes are edited. Loading turns rows back into routes at the end.
 */
#include "pelvane/session/paired_devices.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/clock.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/text.hpp"
#include "pelvane/session/relay_hooks.hpp"

namespace pelvane::ffi {
namespace {

// The length is given because the text holds a closing zero byte, at which a plain literal would
// be cut off. The 28 bytes go into every fallback id, so a change here changes them all.
constexpr std::string_view kFallbackContext{"transfer-fallback-device-v1\0", 28};

using transport::SocketAddress;

bool contains(const std::vector<SocketAddress>& addresses, const SocketAddress& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// A full list is left as it is, so addresses added earlier win over later ones.
void append_missing(std::vector<SocketAddress>& into, const SocketAddress& address, std::size_t limit) {
  if (into.size() < limit && !contains(into, address)) into.push_back(address);
}

// The stored row of a device; a failed read counts as none.
std::optional<storage::ManualDeviceRow> stored_row(Engine& engine, const DeviceIdBytes& device_id) {
  std::lock_guard guard(engine.storage.lock);
  if (!engine.storage.repository) return std::nullopt;
  auto row = engine.storage.repository->get_manual_device(device_id);
  if (!row) return std::nullopt;
  return *row;
}

// The address that just answered comes first and is kept whatever the limit, followed by the route
// candidates and then the stored addresses. Answering A, candidates B and A, stored C gives A, B,
// C. Stored text that does not parse is skipped.
std::vector<SocketAddress> merged_addresses(const SocketAddress& answering,
                                            const std::vector<SocketAddress>& route_candidates,
                                            const std::optional<storage::ManualDeviceRow>& row) {
  std::vector<SocketAddress> merged{answering};
  for (const auto& candidate : route_candidates) append_missing(merged, candidate, kMaxSavedAddresses);
  if (row) {
    for (const auto& text : row->addresses) {
      if (auto parsed = SocketAddress::parse(text)) append_missing(merged, *parsed, kMaxSavedAddresses);
    }
  }
  return merged;
}

// With keep_stored, a reconnect leaves the origin as it was; a device without a row then counts as
// added.
storage::ManualDeviceOrigin stored_origin(SaveOrigin origin, const std::optional<storage::ManualDeviceRow>& row) {
  switch (origin) {
    case SaveOrigin::added: return storage::ManualDeviceOrigin::added;
    case SaveOrigin::reverse: return storage::ManualDeviceOrigin::reverse;
    case SaveOrigin::keep_stored: break;
  }
  return row ? row->origin : storage::ManualDeviceOrigin::added;
}

// A route that expects a peer by its PeerId text does not match, even if that text belongs to the
// same device.
bool expects_device(const PeerRoute& route, const DeviceIdBytes& device_id) {
  return route.expected_peer.tag == ExpectedPeer::Tag::DeviceId && route.expected_peer.device_id == device_id;
}

}  // namespace

// Hashes the context, the kind and the key, and writes the first 16 digest bytes as 32 hex digits
// after the prefix. The same input gives the same id, so ids can be worked out again instead of
// being stored.
std::string fallback_device_id(std::string_view kind, ByteView key) {
  Blake3Hasher hasher;
  hasher.update(as_bytes(kFallbackContext));
  hasher.update(as_bytes(kind));
  hasher.update(key);
  const auto digest = hasher.finalize();
  return std::string(kFallbackIdPrefix) + to_hex(ByteView(digest.data(), 16));
}

std::string qr_fallback_id(const DeviceIdBytes& device_id) {
  return fallback_device_id(kFallbackKindQr, ByteView(device_id.data(), device_id.size()));
}

std::vector<std::string> collect_qr_fallback_ids(const std::vector<DeviceIdBytes>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(qr_fallback_id(key));
  return out;
}

// Stores a device that has just proved its identity and points its routes at the merged addresses.
// A storage failure is logged but does not stop the rest: the routes and listeners still learn of
// the device for as long as the engine runs.
void save_paired_device(Engine& engine, std::string_view route_key, const DeviceIdBytes& device_id,
                        std::string_view display_name, std::string_view platform, const SocketAddress& address,
                        SaveOrigin origin) {
  const auto qr_id = qr_fallback_id(device_id);
  const std::string key(route_key);
  // Candidates are gathered under both the fallback id and the caller's key. When the two are the
  // same they are read twice, and merged_addresses drops the repeats.
  const auto route_candidates = engine.routes.inspect([&](const std::map<std::string, PeerRoute>& routes) {
    std::vector<SocketAddress> out;
    for (const auto* name : {&qr_id, &key}) {
      if (auto it = routes.find(*name); it != routes.end()) {
        out.insert(out.end(), it->second.candidates.begin(), it->second.candidates.end());
      }
    }
    return out;
  });
  const auto row = stored_row(engine, device_id);
  const auto merged = merged_addresses(address, route_candidates, row);

  storage::ManualDeviceRow updated;
  updated.device_id = device_id;
  for (const auto& each : merged) updated.addresses.push_back(each.to_string());
  // The name came from the peer: stored and listed only in its cleaned form.
  updated.display_name = clean_peer_name(display_name, short_device_id(device_id));
  updated.platform = std::string(platform);
  updated.origin = stored_origin(origin, row);
  const auto now = now_unix_ms();
  updated.last_connected_at = now < 0 ? std::numeric_limits<std::int64_t>::max() : now;
  std::optional<std::string> write_failure;
  std::vector<DeviceIdBytes> evicted;
  {
    // Taken a second time, after stored_row has released it; holding it across both calls would
    // lock the same mutex twice.
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) {
      write_failure = std::string(storage::codes::open_failed);
    } else if (auto written = engine.storage.repository->upsert_manual_device(updated); !written) {
      write_failure = std::string(written.error().code());
    } else {
      // The devices the repository names in its result; their fallback routes are removed below.
      evicted = std::move(written).value();
    }
  }

  const PeerRoute saved{merged, {}, ExpectedPeer::device(device_id)};
  engine.routes.edit([&](std::map<std::string, PeerRoute>& routes) {
    // Erased before the new route is written, so that the write has the last word.
    for (const auto& gone : evicted) routes.erase(qr_fallback_id(gone));
    if (key != qr_id) {
      // Replaced only if still present: a route that went away during the handshake is not brought
      // back under this key. The one under qr_id is created if need be.
      if (auto it = routes.find(key); it != routes.end()) it->second = saved;
    }
    routes[qr_id] = saved;
    // The device is also discovered: its discovered route learns the saved addresses.
    if (auto it = routes.find(peer_id_text(device_id)); it != routes.end()) {
      // Appended behind the route's own candidates, which keep their order, and bounded by the
      // limit for discovered routes.
      for (const auto& each : merged) append_missing(it->second.candidates, each, kMaxDiscoveredCandidates);
    }
    return true;
  });
  engine.events().paired_device_saved(engine,
                                      PairedListing{key, qr_id, collect_qr_fallback_ids(evicted), updated, saved});
  rebuild_relay_peers(engine);

  const auto peer = peer_id_text(device_id);
  if (write_failure) {
    engine_log(engine, "PAIR save_failed peer_id=" + peer + " code=" + *write_failure);
  } else {
    engine_log(engine, "PAIR saved peer_id=" + peer + " addresses=" + std::to_string(merged.size()) +
                           " evicted=" + std::to_string(evicted.size()));
  }
}

// Takes one address away from the device that route_key stands for, in storage and in the routes.
// The owner is worked out from the route first, because the key may be a fallback id or that of a
// discovered peer.
void forget_paired_address(Engine& engine, std::string_view route_key, const SocketAddress& address) {
  const std::string key(route_key);
  struct Owner {
    DeviceIdBytes device_id{};
    bool key_is_peer = false;
  };
  const auto owner = engine.routes.inspect([&](const std::map<std::string, PeerRoute>& routes) -> std::optional<Owner> {
    auto it = routes.find(key);
    if (it == routes.end()) return std::nullopt;
    const auto& expected = it->second.expected_peer;
    // The route names the device itself, so no search is needed and the key gets no special
    // treatment later.
    if (expected.tag == ExpectedPeer::Tag::DeviceId) return Owner{expected.device_id, false};
    if (expected.tag != ExpectedPeer::Tag::PeerIdText) return std::nullopt;
    // A discovered peer: the saved device with that PeerId that holds the address.
    for (const auto& [name, route] : routes) {
      // The address must match as well as the PeerId: the text alone does not show that the saved
      // device holds the address to be forgotten.
      if (route.expected_peer.tag == ExpectedPeer::Tag::DeviceId &&
          peer_id_text(route.expected_peer.device_id) == expected.peer_id_text && contains(route.candidates, address)) {
        return Owner{route.expected_peer.device_id, true};
      }
    }
    return std::nullopt;
  });
  // Without an owner neither storage nor routes are changed.
  if (!owner) {
    engine.events().paired_device_unlisted(key);  // a discovered key is no fallback id: nothing goes
    return;
  }

  std::optional<std::string> failure;
  std::size_t remaining = 0;
  {
    // A failure here is kept for the log, and the routes below lose the address all the same.
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) {
      failure = std::string(storage::codes::open_failed);
    } else if (auto left = engine.storage.repository->update_manual_device_addresses(owner->device_id, address.to_string());
               !left) {
      failure = std::string(left.error().code());
    } else {
      remaining = left->size();
    }
  }

  engine.routes.edit([&](std::map<std::string, PeerRoute>& routes) {
    // The iterator moves in one of two ways: erase returns the next entry, and otherwise it is
    // stepped at the end. Stepping after an erase would skip a route.
    for (auto it = routes.begin(); it != routes.end();) {
      auto& candidates = it->second.candidates;
      // Applies to every route that expects this device, whatever its key. One left without
      // candidates is removed, as there is nothing to connect to.
      if (expects_device(it->second, owner->device_id)) {
        std::erase(candidates, address);
        if (candidates.empty()) {
          it = routes.erase(it);
          continue;
        }
      } else if (owner->key_is_peer && it->first == key && candidates.size() >= 2) {
        std::erase(candidates, address);  // a discovered route keeps its last candidate
      }
      ++it;
    }
    return true;
  });
  // The pairing probe lists the device again once one of its addresses answers.
  engine.events().paired_device_unlisted(key);
  // Reported separately because the caller's key may be a discovered one, while the device is
  // listed under its fallback id.
  engine.events().paired_device_unlisted(qr_fallback_id(owner->device_id));

  const auto peer = peer_id_text(owner->device_id);
  if (failure) {
    engine_log(engine, "PAIR address_forget_failed peer_id=" + peer + " code=" + *failure);
  } else {
    engine_log(engine, "PAIR address_forgotten peer_id=" + peer + " remaining=" + std::to_string(remaining));
  }
}

// Gives none when no stored address parses, since a route without candidates could not be used.
// Single bad addresses are dropped and the rest kept in their stored order.
std::optional<PairedDevice> paired_device_entry(const storage::ManualDeviceRow& row) {
  std::vector<SocketAddress> candidates;
  for (const auto& text : row.addresses) {
    if (auto parsed = SocketAddress::parse(text)) candidates.push_back(*parsed);
  }
  if (candidates.empty()) return std::nullopt;
  PeerRoute route{std::move(candidates), {}, ExpectedPeer::device(row.device_id)};
  PairedDevice device{qr_fallback_id(row.device_id), std::move(route), row};
  // The stored name came from the peer: listed only in its cleaned form.
  device.row.display_name = clean_peer_name(row.display_name, short_device_id(row.device_id));
  return device;
}

// Rows without a usable address are left out, so the result can be shorter than the input.
std::vector<PairedDevice> collect_manual_devices(const std::vector<storage::ManualDeviceRow>& rows) {
  std::vector<PairedDevice> out;
  for (const auto& row : rows) {
    if (auto device = paired_device_entry(row)) out.push_back(std::move(*device));
  }
  return out;
}

// A missing repository and a failed read both give an empty list; the log line tells them from a
// store that simply has no devices.
std::vector<PairedDevice> load_paired_devices(Engine& engine) {
  std::optional<storage::StorageResult<std::vector<storage::ManualDeviceRow>>> rows;
  {
    std::lock_guard guard(engine.storage.lock);
    if (engine.storage.repository) rows = engine.storage.repository->list_manual_devices();
  }
  // The outer optional is empty when there was no repository, the inner result holds an error when
  // the read failed. The outer one has to be tested first.
  if (!rows || !*rows) {
    const std::string_view code = rows ? (*rows).error().code() : storage::codes::open_failed;
    engine_log(engine, "PAIR load_failed code=" + std::string(code));
    return {};
  }
  return collect_manual_devices(**rows);
}

}  // namespace pelvane::ffi
