#pragma once
// The bodies behind the numbered bridge functions, called by the dispatcher's jobs on a bridge
// worker thread with the decoded arguments. Each answers with its result value; Fallible bodies
// answer their failure as a text (the engine's failure code), command bodies report refusals
// inside the DashboardCommandResult. A body that meets a violated internal assumption throws
// InternalFailure (messages.hpp); the job turns that into an internal-failure answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pelvane/base/result.hpp"
#include "pelvane/ffi/bridge/records.hpp"

namespace pelvane::ffi::bridge {

class StreamSink;

template <class T>
using Fallible = Result<T, std::string>;

// Dashboard commands.
DashboardCommandResult add_fallback_connection(const AddFallbackConnectionCommand& command);
Fallible<std::uint64_t> clear_private_cache();
DashboardCommandResult clear_transfer_records(bool receive);
DashboardCommandResult control_transfer(const std::string& transfer_id, DashboardTransferAction action);
DashboardSnapshot dashboard_snapshot();
DashboardCommandResult decide_conflict(const DecideConflictCommand& command);
DashboardCommandResult decide_incoming(const DecideIncomingCommand& command);
DashboardCommandResult delete_transfer_record(const std::string& transfer_id);
void execute_engine_command(const std::string& command, std::shared_ptr<StreamSink> stream);
Fallible<FallbackConnectionDetails> fallback_connection_details();
Fallible<void> ingest_native_discovery(const NativeDiscoveryObservation& observation);
Fallible<DashboardEngineInitialization> initialize_dashboard_engine(const DashboardEngineConfig& config);
void initialize_engine();
Fallible<void> native_network_changed();
void record_receive_diagnostic(const std::string& event);
DashboardCommandResult refresh_dashboard();
Fallible<void> remove_native_discovery(const std::string& instance);
// link_policy: none for retry_transfer, 1 or 2 for retry_transfer_with_link_policy.
DashboardCommandResult retry_transfer(const std::string& transfer_id, std::optional<std::uint8_t> link_policy);
DashboardCommandResult set_auto_receive_rule(const SetAutoReceiveRuleCommand& command);
Fallible<void> set_native_discovery_status(DiscoveryStatus status);
DashboardCommandResult start_send(const StartSendCommand& command);
Fallible<std::string> text_transfer_path(const std::string& transfer_id);
Fallible<std::string> transfer_reveal_path(const std::string& transfer_id);
DashboardCommandResult unblock_device(const std::string& identity);
DashboardCommandResult update_local_device_display_name(const std::string& name);
void watch_dashboard(std::shared_ptr<StreamSink> stream);
void watch_transfer_details(const std::string& transfer_id, std::shared_ptr<StreamSink> stream);
// Whether initialize_dashboard_engine has succeeded in this process.
bool engine_has_started();

// Relay commands.
DashboardCommandResult configure_relay_server(bool enabled, std::optional<std::uint16_t> fixed_port);
DashboardCommandResult join_relay_server(const std::string& link);
DashboardCommandResult regenerate_relay_join_code();
Fallible<std::string> relay_qr_payload();
DashboardCommandResult remove_relay_server(const std::string& relay_id);
DashboardCommandResult revoke_relay_client(const std::string& client_id);

// Host-provided files and folders (the pipeline's native registry).
Fallible<std::string> register_native_directory(const std::string& lease_id);
Fallible<RegisteredNativeFile> register_native_file(std::int32_t fd);
bool release_native_directory(const std::string& locator);
Fallible<void> release_native_file(const std::string& locator);

}  // namespace pelvane::ffi::bridge
