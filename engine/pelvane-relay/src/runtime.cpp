/*
 * Gives access to the relay state kept with each engine and turns it into what other code shows or
 * sends. The state has two halves, the server's behind server_state and the client's behind
 * client_state, and build_relay_section reads them one after the other, with the stored clients in
 * between, to fill one section. Publishing builds that section afresh and passes it to the
 * engine's events. The remaining functions are small conversions for platforms, ports, device ids
 * and peer lists.
 */
#include "pelvane/relay/runtime.hpp"

#include <algorithm>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/links/local_addresses.hpp"
#include "pelvane/protocol/validation.hpp"

namespace pelvane::ffi {

std::shared_ptr<RelayRuntime> new_relay_runtime() { return std::make_shared<RelayRuntime>(); }

RelayRuntime& relay_runtime(Engine& engine) { return engine.part<RelayRuntime>(); }

// The answer can be outdated as soon as the lock is released. Code that acts on it later must
// check again under server_state, as serve_relay_client does before adding a client.
bool relay_server_enabled(Engine& engine) {
  std::lock_guard guard(relay_runtime(engine).server_state);
  return relay_runtime(engine).server_enabled;
}

std::uint16_t relay_current_port(Engine& engine) { return engine.listener.port.load(); }

std::string_view relay_address_kind_word(std::uint8_t rank) {
  switch (rank) {
    case 0: return "lan";
    case 1: return "hotspot";
    case 2: return "vpn";
    default: return "other";
  }
}

// Copies everything out under one lock at a time, never two together. The parts are therefore
// taken at slightly different moments, and callers must not hold any of these locks.
RelaySection build_relay_section(Engine& engine) {
  auto& relay = relay_runtime(engine);
  RelaySection out;
  // Ids of the clients connected now, collected first so that the stored clients further down can
  // be marked as online or not.
  std::set<RelayDeviceId> online;
  {
    std::lock_guard guard(relay.server_state);
    for (const auto& [id, client] : relay.registered_clients) {
      online.insert(id);
      out.connected_clients.push_back(
          {to_hex(id), client.display_name, relay_platform_label(client.platform), true});
    }
    out.enabled = relay.server_enabled;
    out.fixed_port = relay.fixed_port;
    out.port_conflict = relay.port_conflict;
  }
  if (relay.relay_supported) {
    std::lock_guard guard(engine.storage.lock);
    if (engine.storage.repository) {
      // If the listing fails, the authorized clients stay empty and the rest of the section is
      // still built.
      if (auto rows = engine.storage.repository->list_relay_clients()) {
        for (const auto& row : *rows) {
          out.authorized_clients.push_back({to_hex(row.device_id), row.display_name,
                                            relay_platform_label(row.platform), online.count(row.device_id) > 0});
        }
      }
    }
  }
  {
    std::lock_guard guard(relay.client_state);
    for (const auto& [id, connection] : relay.relay_connections) {
      SavedRelayEntry saved;
      saved.relay_device_id = to_hex(id);
      saved.display_name = connection.display_name;
      // Compares addresses by their text, so the connected address, added first, isn't repeated
      // when it is also among the configured ones.
      auto add = [&](const transport::SocketAddress& address) {
        auto text = address.to_string();
        if (std::find(saved.addresses.begin(), saved.addresses.end(), text) == saved.addresses.end()) {
          saved.addresses.push_back(std::move(text));
        }
      };
      if (connection.connected_address) add(*connection.connected_address);
      for (const auto& address : connection.addresses) add(address);
      saved.connected = connection.connected;
      saved.detail = connection.last_error;
      out.saved_relays.push_back(std::move(saved));
    }
  }
  out.port = relay_current_port(engine);
  // Link addresses are of use only while the server is enabled and the listener has a port; port 0
  // means there is none to advertise. Each entry is the kind word, a space and the address, so
  // rank 0 gives "lan " plus the address.
  if (out.enabled && out.port != 0) {
    if (auto addresses = relay_link_addresses(out.port)) {
      for (const auto& ranked : *addresses) {
        out.addresses.push_back(std::string(relay_address_kind_word(ranked.rank)) + " " +
                                ranked.address.to_string());
      }
    }
  }
  return out;
}

// No comparison takes place here: the complete section goes to the events object on each call.
void publish_relay_snapshot_if_changed(Engine& engine) {
  engine.events().relay_section_changed(build_relay_section(engine));
}

// The callable holds a plain pointer, so the engine must outlive every task that logs through it.
SpawnLog relay_task_log(Engine& engine) {
  return [engine = &engine](std::string_view line) { engine_log(*engine, line); };
}

// Reads the map it is given without locking, so a caller passing the live client map must hold
// server_state.
std::vector<protocol::RelayPeerInfo> relay_peer_list(const std::map<RelayDeviceId, RegisteredRelayClient>& clients,
                                                     const RelayDeviceId& excluded) {
  std::vector<protocol::RelayPeerInfo> out;
  for (const auto& [id, client] : clients) {
    if (id == excluded) continue;
    // Tested after the excluded device is skipped, so that device doesn't use up a place. Beyond
    // the limit, the clients later in map order are left out.
    if (out.size() == protocol::kMaxRelayPeers) break;
    out.push_back({Bytes(id.begin(), id.end()), client.display_name, client.platform, client.capabilities});
  }
  return out;
}

// Accepts its own output: "iPhone / iPad" is lowered, matched and returned unchanged. An unknown
// platform comes back in lower case and an empty one stays empty, which merge_peer relies on to
// try the capabilities instead.
std::string relay_platform_label(std::string_view platform) {
  std::string lower(platform);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "ios" || lower == "iphone / ipad") return "iPhone / iPad";
  if (lower == "macos") return "macOS";
  if (lower == "windows") return "Windows";
  if (lower == "linux") return "Linux";
  if (lower == "android") return "Android";
  return lower;
}

std::string format_fixed_port(std::optional<std::uint16_t> port) {
  return port ? std::to_string(*port) : std::string("none");
}

// 32 bytes written as hex are exactly 64 characters. Upper-case A to F are lowered first, so both
// spellings give the same id.
std::optional<RelayDeviceId> parse_relay_device_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return parse_hex_array<32>(lower);
}

}  // namespace pelvane::ffi
