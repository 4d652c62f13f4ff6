// Bridge bodies: the dashboard's and the native registry's are called here; the others belong
// to areas that have not built them yet and answer an internal failure until they do. Never a
// made-up success.

#include "pelvane/ffi/bridge/bodies.hpp"

#include "pelvane/core/native_registry.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/ffi/dashboard/state.hpp"
#include "pelvane/ffi/dashboard/watchers.hpp"
#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/relay/server.hpp"

namespace pelvane::ffi::bridge {
namespace {

[[noreturn]] void not_built(const char* name) {
  throw InternalFailure(std::string("bridge body ") + name + " is not built yet");
}

}  // namespace

// TODO(dashboard): the dashboard API builds these bodies.
DashboardCommandResult add_fallback_connection(const AddFallbackConnectionCommand&) {
  not_built("add_fallback_connection");
}
Fallible<std::uint64_t> clear_private_cache() { not_built("clear_private_cache"); }
DashboardCommandResult clear_transfer_records(bool) { not_built("clear_transfer_records"); }
DashboardCommandResult control_transfer(const std::string&, DashboardTransferAction) {
  not_built("control_transfer");
}
DashboardSnapshot dashboard_snapshot() { return ffi::dashboard_snapshot(); }
DashboardCommandResult decide_conflict(const DecideConflictCommand&) { not_built("decide_conflict"); }
DashboardCommandResult decide_incoming(const DecideIncomingCommand&) { not_built("decide_incoming"); }
DashboardCommandResult delete_transfer_record(const std::string&) { not_built("delete_transfer_record"); }
void execute_engine_command(const std::string&, std::shared_ptr<StreamSink>) {
  not_built("execute_engine_command");
}
Fallible<FallbackConnectionDetails> fallback_connection_details() { not_built("fallback_connection_details"); }
Fallible<void> ingest_native_discovery(const NativeDiscoveryObservation&) { not_built("ingest_native_discovery"); }
Fallible<DashboardEngineInitialization> initialize_dashboard_engine(const DashboardEngineConfig&) {
  not_built("initialize_dashboard_engine");
}
void initialize_engine() { not_built("initialize_engine"); }
Fallible<void> native_network_changed() { not_built("native_network_changed"); }
void record_receive_diagnostic(const std::string&) { not_built("record_receive_diagnostic"); }
DashboardCommandResult refresh_dashboard() { not_built("refresh_dashboard"); }
Fallible<void> remove_native_discovery(const std::string&) { not_built("remove_native_discovery"); }
DashboardCommandResult retry_transfer(const std::string&, std::optional<std::uint8_t>) {
  not_built("retry_transfer");
}
DashboardCommandResult set_auto_receive_rule(const SetAutoReceiveRuleCommand&) {
  not_built("set_auto_receive_rule");
}
Fallible<void> set_native_discovery_status(DiscoveryStatus) { not_built("set_native_discovery_status"); }
DashboardCommandResult start_send(const StartSendCommand&) { not_built("start_send"); }
Fallible<std::string> text_transfer_path(const std::string&) { not_built("text_transfer_path"); }
Fallible<std::string> transfer_reveal_path(const std::string&) { not_built("transfer_reveal_path"); }
DashboardCommandResult unblock_device(const std::string&) { not_built("unblock_device"); }
DashboardCommandResult update_local_device_display_name(const std::string&) {
  not_built("update_local_device_display_name");
}
void watch_dashboard(std::shared_ptr<StreamSink> stream) { ffi::watch_dashboard(std::move(stream)); }
void watch_transfer_details(const std::string& transfer_id, std::shared_ptr<StreamSink> stream) {
  ffi::watch_transfer_details(transfer_id, std::move(stream));
}
bool engine_has_started() { return published_engine() != nullptr; }

// The relay server's commands; without an engine they answer relayUnavailable.
DashboardCommandResult configure_relay_server(bool enabled, std::optional<std::uint16_t> fixed_port) {
  auto engine = published_engine();
  if (!engine) return ffi::relay_command_result(DashboardErrorCode::relayUnavailable);
  return ffi::configure_relay_server(*engine, enabled, fixed_port);
}
// TODO(relay client): joining and removing relays.
DashboardCommandResult join_relay_server(const std::string&) { not_built("join_relay_server"); }
DashboardCommandResult regenerate_relay_join_code() {
  auto engine = published_engine();
  if (!engine) return ffi::relay_command_result(DashboardErrorCode::relayUnavailable);
  return ffi::regenerate_relay_join_code(*engine);
}
Fallible<std::string> relay_qr_payload() {
  auto engine = published_engine();
  if (!engine) return fail(std::string("dashboard.not_initialized"));
  auto link = ffi::relay_qr_payload(*engine);
  if (!link) return fail(link.error().code);
  return std::move(link).value();
}
DashboardCommandResult remove_relay_server(const std::string&) { not_built("remove_relay_server"); }
DashboardCommandResult revoke_relay_client(const std::string& client_id) {
  auto engine = published_engine();
  if (!engine) return ffi::relay_command_result(DashboardErrorCode::relayUnavailable);
  return ffi::revoke_relay_client(*engine, client_id);
}

Fallible<std::string> register_native_directory(const std::string& lease_id) {
  return core::register_native_directory(lease_id);
}

Fallible<RegisteredNativeFile> register_native_file(std::int32_t fd) {
  auto registered = core::register_native_file(fd);
  if (!registered) return fail(std::move(registered).error());
  return RegisteredNativeFile{std::move(registered->locator), registered->size};
}

bool release_native_directory(const std::string& locator) { return core::release_native_directory(locator); }

Fallible<void> release_native_file(const std::string& locator) {
  core::release_native_file(locator);
  return {};
}

}  // namespace pelvane::ffi::bridge
