/*
 * Builds an engine from its configuration and wires it to the dashboard. Identity, TLS, trust and
 * storage are loaded first, then the engine gets its parts, and the rules and blocked devices are
 * copied into the dashboard before any listener or session runtime starts. With a listener, the
 * port is bound and published ahead of the runtime, and relay services come last. The parts must
 * be added before anything calls dashboard_parts or dashboard_of, which look them up in the
 * engine.
 */
#include "pelvane/dashboard/start.hpp"

#include <unistd.h>

#include <algorithm>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_settings.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/receive/session.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/relay/server.hpp"
#include "pelvane/relay/tunnel.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/inbound.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/session/relay_hooks.hpp"
#include "pelvane/session/runtime.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {
namespace {

CodeFailure identity_failure(const identity::IdentityError& error) {
  return code_failure(error.code(), error.detail());
}

}  // namespace

// Each failing step returns its error at once, and the later steps rely on the earlier ones having
// succeeded.
CodeResult<std::shared_ptr<Engine>> start_engine(const EngineStartConfig& config) {
  auto device = identity::load_or_create_identity(config.data_dir / identity::kIdentityFileName);
  if (!device) return fail(identity_failure(device.error()));
  auto tls = identity::create_tls_identity();
  if (!tls) return fail(identity_failure(tls.error()));
  auto trust = identity::read_trust_store(config.data_dir / identity::kTrustFileName);
  if (!trust) return fail(identity_failure(trust.error()));
  // Chosen before storage is opened, since opening with recovery needs a dashboard while no engine
  // exists yet.
  auto dashboard = config.dashboard ? config.dashboard : std::make_shared<Dashboard>();
  auto storage = open_storage_with_recovery(*dashboard, config.data_dir / storage::kDatabaseFileName);
  if (!storage) return fail(std::move(storage).error());

  EngineIdentity identity{std::move(device).value(), std::move(tls).value(), config.data_dir};
  identity.listener_bind_address = config.listen_address;
  // The bind address is kept without its port; the requested port goes to bind_main_listener, and
  // the one actually bound is recorded by set_listener_port.
  identity.listener_bind_address.port = 0;
  identity.links_reach_loopback = config.listen_address.is_v4() && config.listen_address.ip[0] == 127;
  identity.force_relay = config.force_relay;
  auto engine = make_dashboard_engine(std::move(identity), std::move(dashboard));
  engine->trust.store = std::move(trust).value();
  engine->storage.repository.emplace(std::move(storage->repository));
  engine->name.display_name = config.display_name;
  // Both calls read the trust store or repository installed just above, so they cannot move ahead
  // of those assignments.
  if (auto rules = reload_auto_receive_rules(*engine); !rules) return fail(std::move(rules).error());
  if (auto blocked = sync_blocked_devices(*engine); !blocked) return fail(std::move(blocked).error());

  if (!config.start_listener) {
    if (!config.start_runtime) return engine;
    // With no listener the runtime gets an empty TLS configuration and -1 in place of a socket.
    if (auto started = start_session_runtime(engine, {}, -1); !started) return fail(std::move(started).error());
    return engine;
  }
  // The relay server's stored fixed port comes first unless the caller names a port.
  const auto relay_port = load_relay_listener_config(*engine);
  // A caller asking for port 9000 gets that request passed on whatever is stored. Port 0 falls
  // back to the stored port, which may itself be empty.
  auto binding = bind_main_listener(*engine, config.listen_address.port != 0
                                                 ? std::optional<std::uint16_t>(config.listen_address.port)
                                                 : relay_port);
  if (!binding) return fail(std::move(binding).error());
  auto server_config = identity::build_server_tls_config(engine->identity().tls);
  // The bound socket has not been handed to the runtime yet, so this path has to close it.
  if (!server_config) {
    ::close(binding->fd);
    return fail(identity_failure(server_config.error()));
  }
  // Published before the runtime starts, so sessions can already read it, and set back to 0 if the
  // start fails.
  set_listener_port(*engine, binding->port);
  auto started = start_session_runtime(
      engine, transport::TlsConfig::from_ssl_ctx(server_config->native_handle()), binding->fd);
  if (!started) {
    set_listener_port(*engine, 0);
    return fail(std::move(started).error());
  }
  engine_log(*engine, "ENGINE ready local_id=" + peer_id_text(engine->identity().device.device_id()) + " listener_port=" +
                          std::to_string(binding->port) + " port_reused=" + (binding->port_reused ? "true" : "false"));
  // The conflict flag is raised when the caller left the port open, a fixed port was stored and
  // the binding reports that it conflicted. A port named by the caller suppresses it.
  start_relay_services(engine, binding->port,
                       config.listen_address.port == 0 && relay_port && binding->fixed_port_conflict);
  return engine;
}

DashboardParts::DashboardParts(Engine& engine, std::shared_ptr<Dashboard> owner)
    : dashboard(std::move(owner)), discovery(discovery::peer_id_from_device_id(engine.identity().device.device_id())) {
  // The callback keeps a reference to the engine, so the engine must outlive this object.
  discovery.devices.set_kept_devices(
      [&engine](const discovery::PeerId& id) { return keeps_discovered_device(engine, id); });
}

DashboardParts& dashboard_parts(Engine& engine) { return engine.part<DashboardParts>(); }

Dashboard& dashboard_of(Engine& engine) { return *dashboard_parts(engine).dashboard; }

std::shared_ptr<Engine> make_dashboard_engine(EngineIdentity identity, std::shared_ptr<Dashboard> dashboard) {
  // The dashboard pointer is copied here and its clock read before the next line moves it into the
  // engine's parts.
  auto engine = std::make_shared<Engine>(std::move(identity), EngineSetup{dashboard, dashboard->clock()});
  add_engine_parts(*engine, std::move(dashboard));
  return engine;
}

void add_engine_parts(Engine& engine, std::shared_ptr<Dashboard> dashboard) {
  engine.add_part(make_receive_tables());
  engine.add_part(new_relay_runtime());
  engine.add_part(std::make_shared<DashboardParts>(engine, std::move(dashboard)));
  // The session layer hands connections and relay work up through these.
  engine.add_part(std::make_shared<InboundHandlers>(
      InboundHandlers{accept_relay_rendezvous, serve_relay_client, run_receive_session}));
  engine.add_part(
      std::make_shared<RelayHooks>(RelayHooks{open_relay_tunnel, relay_server_enabled, rebuild_relay_peer_devices}));
}

// Takes the trust lock itself, so a caller must not already hold it. Entries in a state other than
// verified do not count, and the peer id is compared with the leading bytes of each stored device
// id.
bool keeps_discovered_device(Engine& engine, const discovery::PeerId& peer_id) {
  std::lock_guard guard(engine.trust.lock);
  for (const auto& [id, entry] : engine.trust.store.entries) {
    if (entry.state == identity::TrustState::verified &&
        std::equal(peer_id.begin(), peer_id.end(), id.begin())) {
      return true;
    }
  }
  return false;
}

// The storage, rules and dashboard steps follow one another without nested locks. A failed read
// returns before either copy of the rules is replaced.
CodeResult<void> reload_auto_receive_rules(Engine& engine) {
  Dashboard& dashboard = dashboard_of(engine);
  std::vector<storage::AutoReceiveRuleRow> rules;
  {
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return fail(code_failure("storage.open_failed", "no database"));
    auto listed = engine.storage.repository->list_auto_receive_rules();
    if (!listed) return fail(code_failure(listed.error().code(), listed.error().message));
    rules = std::move(listed).value();
  }
  // The display form has to be made before the rows are moved into the engine's rules below.
  auto shown = shown_auto_receive_rules(rules);
  {
    std::lock_guard guard(dashboard_parts(engine).rules.lock);
    dashboard_parts(engine).rules.auto_receive = std::move(rules);
  }
  update_dashboard(dashboard, [&](DashboardState& state) { return apply_auto_receive_rules(state, std::move(shown)); });
  return {};
}

// The trust store decides who is blocked; storage just supplies names.
CodeResult<void> sync_blocked_devices(Engine& engine) {
  Dashboard& dashboard = dashboard_of(engine);
  std::vector<identity::DeviceId> blocked;
  {
    std::lock_guard guard(engine.trust.lock);
    blocked = identity::blocked_device_ids(engine.trust.store);
  }
  std::vector<bridge::DashboardBlockedDevice> shown;
  {
    std::lock_guard guard(engine.storage.lock);
    for (const auto& id : blocked) {
      std::string name;
      if (engine.storage.repository) {
        auto stored = engine.storage.repository->device_display_name(id);
        if (!stored) return fail(code_failure(stored.error().code(), stored.error().message));
        // A failed lookup ends the sync before the stored block list is replaced, whereas a device
        // with no stored name is still listed, with an empty one.
        if (*stored) name = std::move(**stored);
      }
      shown.push_back({to_hex(id), std::move(name)});
    }
  }
  {
    std::lock_guard guard(dashboard_parts(engine).rules.lock);
    dashboard_parts(engine).rules.blocked = std::move(blocked);
  }
  update_dashboard(dashboard, [&](DashboardState& state) {
    if (state.blocked_devices == shown) return false;
    state.blocked_devices = std::move(shown);
    return true;
  });
  return {};
}

}  // namespace pelvane::ffi
