// Relay server settings: on and off with an optional fixed port, the join code, the relay
// link, revoking a client, and the start-up steps that restore them.

#include <openssl/rand.h>

#include <ctime>

#include "pelvane/base/clock.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/links/local_addresses.hpp"
#include "pelvane/relay/client.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/relay/server.hpp"
#include "pelvane/session/listener.hpp"

namespace pelvane::ffi {
namespace {

// "lan:{},hotspot:{},vpn:{}" of the relay link addresses at port.
std::string address_summary(bool enabled, std::uint16_t port) {
  // One slot for each rank that is reported: 0 is lan, 1 is hotspot, 2 is vpn. The slots stay at
  // zero when the server is off, the port is 0 or the address lookup fails, so the log line keeps
  // its shape in those cases.
  std::size_t counts[3] = {0, 0, 0};
  if (enabled && port != 0) {
    if (auto addresses = relay_link_addresses(port)) {
      for (const auto& ranked : *addresses) {
        // The test keeps the index inside the array; an address of rank 3 or above goes uncounted.
        // Ranks 0, 0, 2 and 5 give "lan:2,hotspot:0,vpn:1".
        if (ranked.rank < 3) ++counts[ranked.rank];
      }
    }
  }
  return "lan:" + std::to_string(counts[0]) + ",hotspot:" + std::to_string(counts[1]) +
         ",vpn:" + std::to_string(counts[2]);
}

// Writes the whole row under the storage lock. Having no repository counts as a failure just like
// a failed save, so a caller that gets false must leave its in-memory settings as they were.
bool store_server_config(Engine& engine, const storage::RelayServerConfigRow& row) {
  std::lock_guard guard(engine.storage.lock);
  return engine.storage.repository && engine.storage.repository->save_relay_server_config(row).ok();
}

}  // namespace

// Makes a code of two groups of four characters joined by a dash, nine characters in all. If the
// random source fails there is no weaker fallback: the caller gets a failure and no code.
CodeResult<std::string> generate_relay_join_code() {
  std::array<std::uint8_t, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(code_failure(codes::connection_random_failed));
  }
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code.push_back('-');
    // The low five bits pick one of 32 alphabet entries: 0xE3 & 0x1f is 3. Since 256 is a multiple
    // of 32, each entry is equally likely; an alphabet of another length would need a different
    // reduction.
    code.push_back(kJoinCodeAlphabet[bytes[i] & 0x1f]);
  }
  return code;
}

// Works in stages: copy the current settings, store the new ones, publish them in memory,
// disconnect clients if the server goes off, then move the listener if a fixed port asks for it.
// An empty result means success. A port conflict does not refuse the command; it is kept in
// port_conflict and logged.
RelayOutcome configure_relay_server(Engine& engine, bool enabled, std::optional<std::uint16_t> fixed_port) {
  auto& relay = relay_runtime(engine);
  if (!relay.relay_supported) return RelayRefusal::relay_not_supported;
  // No fixed port is expressed by an empty optional, so an explicit 0 is refused rather than read
  // as "any port".
  if (fixed_port && *fixed_port == 0) return RelayRefusal::relay_invalid_port;
  const auto now = now_unix_ms();
  std::string join_code;
  bool was_enabled = false;
  std::optional<std::uint16_t> previous_port;
  {
    // Copies what later steps compare against, because the fields are overwritten further down and
    // the lock is not held across the storage write.
    std::lock_guard guard(relay.server_state);
    join_code = relay.join_code;
    was_enabled = relay.server_enabled;
    previous_port = relay.fixed_port;
  }
  // A code is made just when none exists yet. Switching the server off and on again therefore
  // keeps the code that clients were already given.
  if (join_code.empty()) {
    auto generated = generate_relay_join_code();
    if (!generated) return RelayRefusal::relay_unavailable;
    join_code = std::move(generated).value();
  }
  // Storage comes before memory: if the write fails, the running server keeps its old state and
  // still agrees with what a restart would load.
  if (!store_server_config(engine, {enabled, fixed_port, join_code, now})) {
    return RelayRefusal::relay_unavailable;
  }
  // Signals are gathered under the server lock and fired after it is released, so whatever reacts
  // to them can take that lock.
  std::vector<std::shared_ptr<RelayDisconnectSignal>> disconnects;
  {
    std::lock_guard guard(relay.server_state);
    relay.server_enabled = enabled;
    relay.fixed_port = fixed_port;
    relay.join_code = join_code;
    // The conflict flag describes a fixed port, so it goes when the fixed port goes. With a fixed
    // port set, the restart answer below decides it.
    if (!fixed_port) relay.port_conflict = false;
    if (!enabled) {
      // Parked legs close with their records, unanswered; expiry tasks then find nothing.
      relay.tunnels_by_token.clear();
      relay.tunnels_by_id.clear();
      relay.tunnel_waiters.clear();
      // The client entries stay in the map; what leaves them is the signal. Moving it out leaves a
      // null pointer, so disabling twice does not fire the same signal again, and other users of
      // the entry must test it for null.
      for (auto& [id, client] : relay.registered_clients) {
        if (client.disconnect_signal) disconnects.push_back(std::move(client.disconnect_signal));
      }
    }
  }
  for (auto& signal : disconnects) signal->fire();

  // Read before any restart, so that the comparison further down can tell whether the port really
  // moved.
  const std::uint16_t old_port = relay_current_port(engine);
  std::uint16_t port = old_port;
  bool conflict = false;
  // The restart is skipped when the listener is already on the requested port and that port was
  // already the fixed one. If 5000 was fixed but the listener sits on 5001 after a conflict,
  // asking for 5000 again retries it. Dropping the fixed port leaves the listener where it is.
  if (fixed_port && !(engine.listener.port.load() == *fixed_port && previous_port == fixed_port)) {
    // With no answer, the old port and the old conflict flag stand. A negative answer also keeps
    // the old port but does update the flag.
    if (auto answer = request_listener_restart(engine, *fixed_port)) {
      if (answer->ok) port = answer->port;
      conflict = answer->conflict;
      std::lock_guard guard(relay.server_state);
      relay.port_conflict = answer->conflict;
    }
  }
  // The generation moves when the on/off state or the actual port changed; storing the same
  // settings again leaves it alone.
  if (was_enabled != enabled || port != old_port) ++engine.advertisement_generation;
  engine_log(engine, "RELAY_SRV state=" + std::string(enabled ? "enabled" : "disabled") +
                         " fixed_port=" + format_fixed_port(fixed_port) + " actual_port=" + std::to_string(port) +
                         " conflict=" + (conflict ? "true" : "false") + " addrs=" + address_summary(enabled, port));
  rebuild_relay_peer_devices(engine);
  return std::nullopt;
}

// Replaces the join code and leaves the other settings alone. Registered clients are not touched
// here, so a new code does not disconnect them.
RelayOutcome regenerate_relay_join_code(Engine& engine) {
  auto& relay = relay_runtime(engine);
  if (!relay.relay_supported) return RelayRefusal::relay_not_supported;
  auto generated = generate_relay_join_code();
  if (!generated) return RelayRefusal::relay_unavailable;
  bool enabled = false;
  std::optional<std::uint16_t> fixed_port;
  {
    // The stored row is written as a whole, so the current on/off state and port have to be read
    // first and written back with the new code.
    std::lock_guard guard(relay.server_state);
    enabled = relay.server_enabled;
    fixed_port = relay.fixed_port;
  }
  // The new code is in force only once stored: a failed command leaves the old one valid.
  if (!store_server_config(engine, {enabled, fixed_port, *generated, now_unix_ms()})) {
    return RelayRefusal::relay_unavailable;
  }
  {
    std::lock_guard guard(relay.server_state);
    relay.join_code = *generated;
  }
  engine_log(engine, "RELAY_SRV join_code_regenerated");
  publish_relay_snapshot_if_changed(engine);
  return std::nullopt;
}

// Builds the link from the live settings, so it needs an enabled server, a listening port and a
// valid clock. Each of these fails with its own code, and nothing is returned in part.
CodeResult<std::string> relay_qr_payload(Engine& engine) {
  auto& relay = relay_runtime(engine);
  if (!relay.relay_supported) return fail(code_failure("relay.not_supported"));
  std::string join_code;
  {
    std::lock_guard guard(relay.server_state);
    // The code is copied just for an enabled server, so the one emptiness test below covers both a
    // server that is off and one without a code.
    if (relay.server_enabled) join_code = relay.join_code;
  }
  if (join_code.empty()) return fail(code_failure("relay.server_disabled"));
  const std::uint16_t port = relay_current_port(engine);
  if (port == 0) return fail(code_failure("dashboard.listener_unavailable"));
  auto ranked = relay_link_addresses(port);
  if (!ranked) return fail(std::move(ranked).error());
  publish_relay_snapshot_if_changed(engine);
  const std::time_t now = std::time(nullptr);
  // std::time reports failure as -1; cast to unsigned, that would become a huge issue time.
  if (now < 0) return fail(code_failure(codes::clock_invalid));
  auto nonce = generate_link_nonce();
  if (!nonce) return fail(std::move(nonce).error());
  std::vector<transport::SocketAddress> addresses;
  for (const auto& item : *ranked) addresses.push_back(item.address);
  const auto issued = static_cast<std::uint64_t>(now);
  // The link is valid for 600 seconds: issued at 1000000, it expires at 1000600. Near the top of
  // the range the sum is capped instead of wrapping to a time in the past.
  const auto expiry = issued > UINT64_MAX - 600 ? UINT64_MAX : issued + 600;
  auto link = build_relay_link(engine.identity().device, *nonce, addresses, join_code, issued, expiry);
  if (!link) return fail(code_failure(link_error_code(link.error())));
  return std::move(link).value();
}

// Removes the client from storage and from the live map, taking the two locks one after the other
// and never together.
RelayOutcome revoke_relay_client(Engine& engine, std::string_view device_id_text) {
  auto& relay = relay_runtime(engine);
  if (!relay.relay_supported) return RelayRefusal::relay_not_supported;
  auto device_id = parse_relay_device_id(device_id_text);
  if (!device_id) return RelayRefusal::relay_not_found;
  bool deleted = false;
  {
    std::lock_guard guard(engine.storage.lock);
    if (engine.storage.repository) {
      auto removed = engine.storage.repository->delete_relay_client(*device_id);
      deleted = removed && *removed;
    }
  }
  // The entry is moved out of the map so that its signal can be fired and the peers told after the
  // server lock is released.
  std::optional<RegisteredRelayClient> entry;
  {
    std::lock_guard guard(relay.server_state);
    if (auto found = relay.registered_clients.find(*device_id); found != relay.registered_clients.end()) {
      entry = std::move(found->second);
      relay.registered_clients.erase(found);
    }
  }
  // Either source is enough: a stored client without a live entry is still revoked, with no
  // disconnect or peer broadcast to do.
  if (!deleted && !entry) return RelayRefusal::relay_not_found;
  if (entry) {
    if (entry->disconnect_signal) entry->disconnect_signal->fire();
    engine_log(engine, "RELAY_SRV client_disconnected peer=" + short_device_id(*device_id) + " reason=revoked");
    broadcast_relay_peer_sync(engine);
  }
  rebuild_relay_peer_devices(engine);
  return std::nullopt;
}

// An empty result covers several cases alike: no repository, a failed read, no stored row, or a
// row without a fixed port. The caller can't tell them apart.
std::optional<std::uint16_t> load_relay_listener_config(Engine& engine) {
  std::lock_guard guard(engine.storage.lock);
  if (!engine.storage.repository) return std::nullopt;
  auto row = engine.storage.repository->load_relay_server_config();
  if (!row || !*row) return std::nullopt;
  return (*row)->fixed_port;
}

// Restores the server settings first, then the saved relay connections, and starts the client
// tasks last. The caller passes in the port the listener already has and whether the fixed port
// was in conflict, since this function does not bind anything.
void start_relay_services(const std::shared_ptr<Engine>& engine_handle, std::uint16_t listener_port,
                          bool port_conflict) {
  auto& engine = *engine_handle;
  auto& relay = relay_runtime(engine);
  std::vector<std::pair<RelayDeviceId, std::uint64_t>> started;
  std::optional<storage::RelayServerConfigRow> row;
  std::vector<storage::SavedRelayRow> saved;
  {
    std::lock_guard guard(engine.storage.lock);
    if (engine.storage.repository) {
      if (auto loaded = engine.storage.repository->load_relay_server_config()) row = std::move(*loaded);
      if (auto listed = engine.storage.repository->list_saved_relays()) saved = std::move(listed).value();
    }
  }
  if (row) {
    bool enabled = false;
    {
      std::lock_guard guard(relay.server_state);
      // A stored "enabled" does not switch the server on where relaying is not supported; the port
      // and the code are still restored.
      relay.server_enabled = relay.relay_supported && row->enabled;
      relay.fixed_port = row->fixed_port;
      relay.port_conflict = port_conflict;
      relay.join_code = row->join_code;
      enabled = relay.server_enabled;
    }
    if (enabled) {
      engine_log(engine, "RELAY_SRV state=enabled fixed_port=" + format_fixed_port(row->fixed_port) +
                             " actual_port=" + std::to_string(listener_port) +
                             " addrs=" + address_summary(true, listener_port));
    }
  }
  {
    std::lock_guard guard(relay.client_state);
    for (const auto& stored : saved) {
      std::vector<transport::SocketAddress> addresses;
      for (const auto& text : stored.addresses) {
        // An address that no longer parses is dropped and the others are kept. A relay left with
        // none gets no connection entry and no task.
        if (auto address = transport::SocketAddress::parse(text)) addresses.push_back(*address);
      }
      if (addresses.empty()) continue;
      // Each entry gets the next number, which its task is started with too, tying the task to
      // this entry rather than to a later one for the same relay. The counter stops at its maximum
      // instead of wrapping to 0.
      relay.next_relay_generation =
          relay.next_relay_generation == UINT64_MAX ? UINT64_MAX : relay.next_relay_generation + 1;
      RelayConnection connection;
      connection.display_name = stored.display_name;
      connection.addresses = std::move(addresses);
      connection.wake = std::make_shared<transport::BroadcastSignal>();
      connection.stop = std::make_shared<transport::BroadcastSignal>();
      connection.relay_device_id = stored.relay_device_id;
      connection.generation = relay.next_relay_generation;
      started.emplace_back(stored.relay_device_id, connection.generation);
      relay.relay_connections.insert_or_assign(stored.relay_device_id, std::move(connection));
    }
  }
  rebuild_relay_peer_devices(engine);
  // Tasks start after the client lock is released and the entries are in the map, working from the
  // ids and generations noted in the loop.
  for (const auto& [id, generation] : started) (void)spawn_relay_client(engine_handle, id, generation);
}

}  // namespace pelvane::ffi
