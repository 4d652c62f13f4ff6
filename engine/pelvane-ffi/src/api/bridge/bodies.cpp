// Bridge bodies: the dashboard's and the native registry's are called here; the others belong
// to areas that have not built them yet and answer an internal failure until they do. Never a
// made-up success.

#include "pelvane/ffi/bridge/bodies.hpp"

#include "pelvane/core/native_registry.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/ffi/dashboard/device_list.hpp"
#include "pelvane/ffi/dashboard/device_settings.hpp"
#include "pelvane/ffi/dashboard/fallback.hpp"
#include "pelvane/ffi/dashboard/probe_loops.hpp"
#include "pelvane/ffi/dashboard/receive_diagnostic.hpp"
#include "pelvane/ffi/dashboard/records_cache.hpp"
#include "pelvane/ffi/dashboard/startup.hpp"
#include "pelvane/ffi/dashboard/state.hpp"
#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/dashboard/watchers.hpp"

namespace pelvane::ffi::bridge {
namespace {

// Declared noreturn so that a body with a result type can consist of this call alone, with no
// return statement behind it. The name only goes into the exception text, e.g. "bridge body
// start_send is not built yet".
[[noreturn]] void not_built(const char* name) {
  throw InternalFailure(std::string("bridge body ") + name + " is not built yet");
}

// Narrows a dashboard failure to the bare code that a bridge failure carries; any message beside
// the code is dropped here. The result is taken by value so the code can be moved out of it.
// Success passes through as an empty result.
Fallible<void> code_only(CodeResult<void> result) {
  if (!result) return fail(std::move(result.error().code));
  return {};
}

}  // namespace

// TODO(dashboard): the dashboard API builds these bodies.
DashboardCommandResult add_fallback_connection(const AddFallbackConnectionCommand& command) {
  // The ffi:: prefix matters in these bodies: the dashboard functions have the same names, and
  // plain lookup finds the bridge one first. get() yields null while no engine is published, so
  // the callee receives a null engine then instead of the call being refused here.
  return ffi::add_fallback_connection(published_engine().get(), command.input);
}
Fallible<std::uint64_t> clear_private_cache() { return ffi::clear_private_cache(published_engine().get()); }
// The bridge's flag becomes a direction: true clears the receive records, false the send records.
DashboardCommandResult clear_transfer_records(bool receive) {
  return ffi::clear_transfer_records(published_engine().get(),
                                     receive ? TransferDirection::receive : TransferDirection::send);
}
DashboardCommandResult control_transfer(const std::string&, DashboardTransferAction) {
  not_built("control_transfer");
}
// Without ffi:: this would call itself without end, since both functions take no arguments. No
// engine is passed, so the callee has to find the state itself.
DashboardSnapshot dashboard_snapshot() { return ffi::dashboard_snapshot(); }
DashboardCommandResult decide_conflict(const DecideConflictCommand&) { not_built("decide_conflict"); }
DashboardCommandResult decide_incoming(const DecideIncomingCommand&) { not_built("decide_incoming"); }
DashboardCommandResult delete_transfer_record(const std::string& transfer_id) {
  return ffi::delete_transfer_record(published_engine().get(), transfer_id);
}
void execute_engine_command(const std::string&, std::shared_ptr<StreamSink>) {
  not_built("execute_engine_command");
}
Fallible<FallbackConnectionDetails> fallback_connection_details() {
  return ffi::fallback_connection_details(published_engine().get());
}
// The discovery and network bodies go through code_only because their results carry a richer
// failure than the bridge's. They pass no engine pointer either.
Fallible<void> ingest_native_discovery(const NativeDiscoveryObservation& observation) {
  return code_only(ffi::ingest_native_discovery(observation));
}
// Does by hand what code_only does for void results: on failure only the code goes on, on success
// the initialization record is moved out of the result.
Fallible<DashboardEngineInitialization> initialize_dashboard_engine(const DashboardEngineConfig& config) {
  auto started = ffi::initialize_dashboard_engine(config);
  if (!started) return fail(std::move(started.error().code));
  return std::move(started).value();
}
void initialize_engine() { not_built("initialize_engine"); }
Fallible<void> native_network_changed() { return code_only(ffi::native_network_changed()); }
// Has no failure to report: an event that breaks the character or length rule is still accepted
// here, and the callee logs a fixed word in its place.
void record_receive_diagnostic(const std::string& event) { ffi::record_receive_diagnostic(event); }
// Passes on what published_engine() returns, not a plain pointer as its neighbours do, so
// ownership of the engine can travel with the call.
DashboardCommandResult refresh_dashboard() { return ffi::refresh_dashboard(published_engine()); }
Fallible<void> remove_native_discovery(const std::string& instance) {
  return code_only(ffi::remove_native_discovery(instance));
}
DashboardCommandResult retry_transfer(const std::string&, std::optional<std::uint8_t>) {
  not_built("retry_transfer");
}
DashboardCommandResult set_auto_receive_rule(const SetAutoReceiveRuleCommand& command) {
  return ffi::set_auto_receive_rule(published_engine().get(), command);
}
Fallible<void> set_native_discovery_status(DiscoveryStatus status) {
  return code_only(ffi::set_native_discovery_status(status));
}
DashboardCommandResult start_send(const StartSendCommand&) { not_built("start_send"); }
Fallible<std::string> text_transfer_path(const std::string& transfer_id) {
  return ffi::text_transfer_path(published_engine().get(), transfer_id);
}
Fallible<std::string> transfer_reveal_path(const std::string& transfer_id) {
  return ffi::transfer_reveal_path(published_engine().get(), transfer_id);
}
DashboardCommandResult unblock_device(const std::string& identity) {
  return ffi::unblock_device(published_engine().get(), identity);
}
DashboardCommandResult update_local_device_display_name(const std::string& name) {
  return ffi::update_local_device_display_name(published_engine().get(), name);
}
// The sink is moved on, so this body keeps no share of it and its lifetime is up to the dashboard
// from here.
void watch_dashboard(std::shared_ptr<StreamSink> stream) { ffi::watch_dashboard(std::move(stream)); }
void watch_transfer_details(const std::string& transfer_id, std::shared_ptr<StreamSink> stream) {
  ffi::watch_transfer_details(transfer_id, std::move(stream));
}
// Tests the same pointer that the other bodies pass on, so false means that they would hand a null
// engine to the dashboard at this moment.
bool engine_has_started() { return published_engine() != nullptr; }

// TODO(relay): the relay API builds these bodies.
DashboardCommandResult configure_relay_server(bool, std::optional<std::uint16_t>) {
  not_built("configure_relay_server");
}
DashboardCommandResult join_relay_server(const std::string&) { not_built("join_relay_server"); }
DashboardCommandResult regenerate_relay_join_code() { not_built("regenerate_relay_join_code"); }
Fallible<std::string> relay_qr_payload() { not_built("relay_qr_payload"); }
DashboardCommandResult remove_relay_server(const std::string&) { not_built("remove_relay_server"); }
DashboardCommandResult revoke_relay_client(const std::string&) { not_built("revoke_relay_client"); }

Fallible<std::string> register_native_directory(const std::string& lease_id) {
  return core::register_native_directory(lease_id);
}

// Core's error is already what the bridge reports, so it is moved over whole, with no code to pick
// out. On success core's entry is repacked as the bridge record; its locator is the text that
// release_native_file takes later.
Fallible<RegisteredNativeFile> register_native_file(std::int32_t fd) {
  auto registered = core::register_native_file(fd);
  if (!registered) return fail(std::move(registered).error());
  return RegisteredNativeFile{std::move(registered->locator), registered->size};
}

bool release_native_directory(const std::string& locator) { return core::release_native_directory(locator); }

// Has no failure of its own: once the core call returns, the answer is success. The directory
// variant above passes core's bool on to the caller instead.
Fallible<void> release_native_file(const std::string& locator) {
  core::release_native_file(locator);
  return {};
}

}  // namespace pelvane::ffi::bridge
