// Bridge bodies: each calls the area that owns the command (dashboard, relay, native registry).

#include "pelvane/ffi/bridge/bodies.hpp"

#include <mutex>

#include "pelvane/context/engine.hpp"
#include "pelvane/core/native_registry.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_list.hpp"
#include "pelvane/dashboard/device_settings.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/probe_loops.hpp"
#include "pelvane/dashboard/records_cache.hpp"
#include "pelvane/dashboard/relay_commands.hpp"
#include "pelvane/dashboard/send_commands.hpp"
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/dashboard/system_log.hpp"
#include "pelvane/dashboard/transfer_commands.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/ffi/bridge/streams.hpp"
#include "pelvane/relay/server.hpp"

namespace pelvane::ffi::bridge {
namespace {

// Keeps the error code and drops the rest of the error, because the bridge's Fallible carries a
// single text.
Fallible<void> code_only(CodeResult<void> result) {
  if (!result) return fail(std::move(result.error().code));
  return {};
}

}  // namespace

// Some commands are given the shared pointer from published_engine(), others the bare pointer from
// get(). Only the first form lets the callee share ownership, so check what the callee keeps
// before changing one into the other.
DashboardCommandResult add_fallback_connection(const AddFallbackConnectionCommand& command) {
  return ffi::add_fallback_connection(process_dashboard(), published_engine(), command.input);
}
// The bare pointer is lent for the length of the call. It is null until an engine has been
// published, so a function called this way has to accept null.
Fallible<std::uint64_t> clear_private_cache() { return ffi::clear_private_cache(published_engine().get()); }
// The dispatcher turns the wire's TransferDirection into this bool and it is turned back here:
// receive becomes true and then receive again, and any other direction ends up as send.
DashboardCommandResult clear_transfer_records(bool receive) {
  return ffi::clear_transfer_records(process_dashboard(), published_engine().get(),
                                     receive ? TransferDirection::receive : TransferDirection::send);
}
DashboardCommandResult control_transfer(const std::string& transfer_id, DashboardTransferAction action) {
  return ffi::control_transfer(process_dashboard(), published_engine(), transfer_id, action);
}
// Reads the process-wide dashboard and not the engine, so the UI can ask for a snapshot before
// start-up.
DashboardSnapshot dashboard_snapshot() { return ffi::dashboard_snapshot(process_dashboard()); }
DashboardCommandResult decide_conflict(const DecideConflictCommand& command) {
  return ffi::decide_conflict(process_dashboard(), published_engine(), command);
}
DashboardCommandResult decide_incoming(const DecideIncomingCommand& command) {
  return ffi::decide_incoming(process_dashboard(), published_engine(), command);
}
DashboardCommandResult delete_transfer_record(const std::string& transfer_id) {
  return ffi::delete_transfer_record(process_dashboard(), published_engine().get(), transfer_id);
}
// No UI calls it; it proves a stream end to end: two events, the second only when the first was
// taken, then the stream is let go (which closes it).
void execute_engine_command(const std::string& command, std::shared_ptr<StreamSink> stream) {
  EngineCommandEvent event{0, EngineCommandEventKind::accepted, command, kEngineVersion, 256, 125};
  // A refused post ends the function, so the finished event is never posted without an accepted
  // one before it.
  if (!stream->post(event)) return;
  // The same event is changed and posted again, so the finished event repeats the command text,
  // the version and both numbers.
  event.sequence = 1;
  event.kind = EngineCommandEventKind::finished;
  stream->post(event);
}
Fallible<FallbackConnectionDetails> fallback_connection_details() {
  return ffi::fallback_connection_details(published_engine().get());
}
// The call inside is not recursion: the three arguments select the overload that takes the
// dashboard and the engine. The same goes for retry_transfer.
DashboardCommandResult start_send(const StartSendCommand& command) {
  return start_send(process_dashboard(), published_engine(), command);
}
// An empty link_policy comes from the plain retry; the retry with a policy passes 1 or 2. Keep
// empty distinct from both, since it is how the callee can tell that no policy was given.
DashboardCommandResult retry_transfer(const std::string& transfer_id, std::optional<std::uint8_t> link_policy) {
  return retry_transfer(process_dashboard(), published_engine(), transfer_id, link_policy);
}
Fallible<void> ingest_native_discovery(const NativeDiscoveryObservation& observation) {
  return code_only(ffi::ingest_native_discovery(published_engine(), observation));
}
Fallible<DashboardEngineInitialization> initialize_dashboard_engine(const DashboardEngineConfig& config) {
  // One start-up at a time: a caller that waited here finds the winner's engine published and
  // gets its details instead of building a second runtime on the same folder.
  static std::mutex start_up;
  // Held until the function returns, on failure as well as success, so the next caller gets its
  // turn after a failed start-up instead of waiting for ever.
  std::lock_guard guard(start_up);
  // Takes the slot itself and not the current engine, because start-up has to be able to publish a
  // new engine into it while the lock is still held.
  auto started = ffi::initialize_dashboard_engine(config, published_engine_slot());
  if (!started) return fail(std::move(started.error().code));
  return std::move(started).value();
}
// Builds no engine in spite of its name: it installs the default diagnostics, and
// initialize_dashboard_engine does the start-up proper.
void initialize_engine() { install_default_diagnostics(); }
Fallible<void> native_network_changed() { return code_only(ffi::native_network_changed(published_engine())); }
void record_receive_diagnostic(const std::string& event) { ffi::record_receive_diagnostic(process_dashboard(), event); }
DashboardCommandResult refresh_dashboard() { return ffi::refresh_dashboard(process_dashboard(), published_engine()); }
Fallible<void> remove_native_discovery(const std::string& instance) {
  return code_only(ffi::remove_native_discovery(published_engine(), instance));
}
DashboardCommandResult set_auto_receive_rule(const SetAutoReceiveRuleCommand& command) {
  return ffi::set_auto_receive_rule(process_dashboard(), published_engine().get(), command);
}
Fallible<void> set_native_discovery_status(DiscoveryStatus status) {
  return code_only(ffi::set_native_discovery_status(published_engine(), status));
}
Fallible<std::string> text_transfer_path(const std::string& transfer_id) {
  return ffi::text_transfer_path(published_engine().get(), transfer_id);
}
Fallible<std::string> transfer_reveal_path(const std::string& transfer_id) {
  return ffi::transfer_reveal_path(published_engine().get(), transfer_id);
}
DashboardCommandResult unblock_device(const std::string& identity) {
  return ffi::unblock_device(process_dashboard(), published_engine().get(), identity);
}
DashboardCommandResult update_local_device_display_name(const std::string& name) {
  return ffi::update_local_device_display_name(process_dashboard(), published_engine().get(), name);
}
void watch_dashboard(std::shared_ptr<StreamSink> stream) {
  // The snapshot goes out before the stream is kept, so a watcher begins with the full state. A
  // null stream, or one that refuses this first post, is not kept and the caller is not told.
  if (!stream || !stream->post(ffi::dashboard_snapshot(process_dashboard()))) return;
  keep_dashboard_stream(std::move(stream));
}
void watch_transfer_details(const std::string& transfer_id, std::shared_ptr<StreamSink> stream) {
  // The stream is moved into detail_stream, so this function holds no reference to it afterwards.
  ffi::watch_transfer_details(process_dashboard(), transfer_id, detail_stream(std::move(stream)));
}
// Answers for the moment of the call only. Code that goes on to use the engine must take its own
// pointer and test that, as relay_qr_payload does.
bool engine_has_started() { return published_engine() != nullptr; }

// The relay server's commands; without an engine they answer relayUnavailable.
DashboardCommandResult configure_relay_server(bool enabled, std::optional<std::uint16_t> fixed_port) {
  return ffi::configure_relay_server_command(process_dashboard(), published_engine().get(), enabled, fixed_port);
}
DashboardCommandResult join_relay_server(const std::string& input) {
  return ffi::join_relay_server_command(process_dashboard(), published_engine(), input);
}
DashboardCommandResult regenerate_relay_join_code() {
  return ffi::regenerate_relay_join_code_command(process_dashboard(), published_engine().get());
}
Fallible<std::string> relay_qr_payload() {
  // The local copy keeps the engine alive while it is dereferenced below, and it is tested here
  // even though the dispatcher's job asks engine_has_started first, because the two calls read the
  // slot separately.
  auto engine = published_engine();
  if (!engine) return fail(std::string("dashboard.not_initialized"));
  auto link = ffi::relay_qr_payload(*engine);
  // As in code_only, the code alone crosses the bridge.
  if (!link) return fail(link.error().code);
  return std::move(link).value();
}
DashboardCommandResult remove_relay_server(const std::string& relay_device_id) {
  return ffi::remove_relay_server_command(process_dashboard(), published_engine().get(), relay_device_id);
}
DashboardCommandResult revoke_relay_client(const std::string& client_id) {
  return ffi::revoke_relay_client_command(process_dashboard(), published_engine().get(), client_id);
}

// This and the three functions below go straight to the core registry. They use neither the
// dashboard nor the engine, so they do not depend on start-up.
Fallible<std::string> register_native_directory(const std::string& lease_id) {
  return core::register_native_directory(lease_id);
}

Fallible<RegisteredNativeFile> register_native_file(std::int32_t fd) {
  auto registered = core::register_native_file(fd);
  if (!registered) return fail(std::move(registered).error());
  // The locator is moved out and the size read from the same result; they are separate members, so
  // moving one leaves the other intact.
  return RegisteredNativeFile{std::move(registered->locator), registered->size};
}

bool release_native_directory(const std::string& locator) { return core::release_native_directory(locator); }

// Answers success whatever the locator was, so a caller cannot learn from it whether anything was
// released. release_native_directory differs in that it passes a bool back.
Fallible<void> release_native_file(const std::string& locator) {
  core::release_native_file(locator);
  return {};
}

}  // namespace pelvane::ffi::bridge
