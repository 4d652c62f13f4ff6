#include "pelvane/context/engine.hpp"

#include <unistd.h>

#include <algorithm>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_settings.hpp"
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/relay/server.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/session/runtime.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {
namespace {

CodeFailure identity_failure(const identity::IdentityError& error) {
  return code_failure(error.code(), error.detail());
}

}  // namespace

CodeResult<std::shared_ptr<DashboardEngine>> start_engine(const EngineStartConfig& config) {
  auto device = identity::load_or_create_identity(config.data_dir / identity::kIdentityFileName);
  if (!device) return fail(identity_failure(device.error()));
  auto tls = identity::create_tls_identity();
  if (!tls) return fail(identity_failure(tls.error()));
  auto trust = identity::read_trust_store(config.data_dir / identity::kTrustFileName);
  if (!trust) return fail(identity_failure(trust.error()));
  auto storage = open_storage_with_recovery(config.data_dir / storage::kDatabaseFileName);
  if (!storage) return fail(std::move(storage).error());

  auto engine = std::make_shared<DashboardEngine>(std::move(device).value(), std::move(tls).value(),
                                                  config.data_dir);
  engine->listener_bind_address = config.listen_address;
  engine->listener_bind_address.port = 0;
  engine->links_reach_loopback = config.listen_address.is_v4() && config.listen_address.ip[0] == 127;
  engine->force_relay = config.force_relay;
  engine->trust_store = std::move(trust).value();
  engine->repository.emplace(std::move(storage->repository));
  engine->display_name = config.display_name;
  if (auto rules = reload_auto_receive_rules(*engine); !rules) return fail(std::move(rules).error());
  if (auto blocked = sync_blocked_devices(*engine); !blocked) return fail(std::move(blocked).error());

  if (!config.start_listener) {
    if (!config.start_runtime) return engine;
    if (auto started = start_session_runtime(engine, {}, -1); !started) return fail(std::move(started).error());
    return engine;
  }
  // The relay server's stored fixed port comes first unless the caller names a port.
  const auto relay_port = load_relay_listener_config(*engine);
  auto binding = bind_main_listener(*engine, config.listen_address.port != 0
                                                 ? std::optional<std::uint16_t>(config.listen_address.port)
                                                 : relay_port);
  if (!binding) return fail(std::move(binding).error());
  auto server_config = identity::build_server_tls_config(engine->tls_identity);
  if (!server_config) {
    ::close(binding->fd);
    return fail(identity_failure(server_config.error()));
  }
  set_listener_port(*engine, binding->port);
  auto started = start_session_runtime(
      engine, transport::TlsConfig::from_ssl_ctx(server_config->native_handle()), binding->fd);
  if (!started) {
    set_listener_port(*engine, 0);
    return fail(std::move(started).error());
  }
  engine_log(*engine, "ENGINE ready local_id=" + peer_id_text(engine->device_identity.device_id()) + " listener_port=" +
                          std::to_string(binding->port) + " port_reused=" + (binding->port_reused ? "true" : "false"));
  start_relay_services(engine, binding->port,
                       config.listen_address.port == 0 && relay_port && binding->fixed_port_conflict);
  return engine;
}

DashboardEngine::DashboardEngine(identity::DeviceIdentity device, identity::TlsIdentity tls, std::filesystem::path dir)
    : device_identity(std::move(device)), tls_identity(std::move(tls)), data_dir(std::move(dir)) {
  routes.also_notify(&session_wakeup);
  discovered_devices.set_kept_devices([this](const discovery::PeerId& id) { return keeps_discovered_device(*this, id); });
}

bool keeps_discovered_device(DashboardEngine& engine, const discovery::PeerId& peer_id) {
  std::lock_guard guard(engine.trust_lock);
  for (const auto& [id, entry] : engine.trust_store.entries) {
    if (entry.state == identity::TrustState::verified &&
        std::equal(peer_id.begin(), peer_id.end(), id.begin())) {
      return true;
    }
  }
  return false;
}

void engine_log(DashboardEngine&, std::string_view line) { ffi::engine_log(std::string(line)); }
void engine_log_static(DashboardEngine&, std::string_view line) { ffi::engine_log_static(line); }
void engine_log_throttled(DashboardEngine&, std::string_view key, std::string_view line) {
  ffi::engine_log_throttled(key, line);
}

std::string current_display_name(DashboardEngine& engine) {
  std::lock_guard guard(engine.name_lock);
  return engine.display_name;
}

CodeResult<void> reload_auto_receive_rules(DashboardEngine& engine) {
  std::vector<storage::AutoReceiveRuleRow> rules;
  {
    std::lock_guard guard(engine.storage_lock);
    if (!engine.repository) return fail(code_failure("storage.open_failed", "no database"));
    auto listed = engine.repository->list_auto_receive_rules();
    if (!listed) return fail(code_failure(listed.error().code(), listed.error().message));
    rules = std::move(listed).value();
  }
  auto shown = shown_auto_receive_rules(rules);
  {
    std::lock_guard guard(engine.dashboard_lock);
    engine.auto_receive_rules = std::move(rules);
  }
  update_dashboard([&](DashboardState& state) { return apply_auto_receive_rules(state, std::move(shown)); });
  return {};
}

CodeResult<void> sync_blocked_devices(DashboardEngine& engine) {
  std::vector<identity::DeviceId> blocked;
  {
    std::lock_guard guard(engine.trust_lock);
    blocked = identity::blocked_device_ids(engine.trust_store);
  }
  std::vector<bridge::DashboardBlockedDevice> shown;
  {
    std::lock_guard guard(engine.storage_lock);
    for (const auto& id : blocked) {
      std::string name;
      if (engine.repository) {
        auto stored = engine.repository->device_display_name(id);
        if (!stored) return fail(code_failure(stored.error().code(), stored.error().message));
        if (*stored) name = std::move(**stored);
      }
      shown.push_back({to_hex(id), std::move(name)});
    }
  }
  {
    std::lock_guard guard(engine.dashboard_lock);
    engine.blocked_devices = std::move(blocked);
  }
  update_dashboard([&](DashboardState& state) {
    if (state.blocked_devices == shown) return false;
    state.blocked_devices = std::move(shown);
    return true;
  });
  return {};
}

std::string platform_label(const std::vector<std::string>& capabilities) {
  for (const auto& word : capabilities) {
    if (word.size() < 9 || !word.starts_with("platform-")) continue;
    if (word == "platform-macos") return "macOS";
    if (word == "platform-ios") return "iPhone / iPad";
    if (word == "platform-linux") return "Linux";
    if (word == "platform-android") return "Android";
    if (word == "platform-windows") return "Windows";
    return "Other";
  }
  return "Unknown";
}

std::string short_device_id(const identity::DeviceId& device_id) {
  return to_hex(ByteView(device_id.data(), 6));
}

}  // namespace pelvane::ffi
