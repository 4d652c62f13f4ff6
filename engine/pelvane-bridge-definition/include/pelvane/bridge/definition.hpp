/*
 * Three tables written as macros that take other macros as arguments, so including this header
 * declares nothing by itself. Each user passes its own row macros and gets one expansion per row:
 * records.hpp turns the rows into enum classes and structs, counts each enumeration's values and
 * joins all three tables into the text that is hashed, while functions.hpp builds the ids, names
 * and signatures. Row order carries meaning. An enumerator's position becomes its number, so
 * inserting one in the middle renumbers those after it, and a record's fields become struct
 * members in the same order. Renaming or reordering an entry also alters the hashed text.
 */
#pragma once
// The bridge definition: every enumeration, record and numbered function that crosses the
// bridge, in wire order. Everything else on both sides is expanded from these tables: the
// declarations (records.hpp), each record's writer and reader (codec.hpp), the function ids and
// signatures (functions.hpp) the UI calls by, the dispatcher's wire steps, and the content hash
// that tells two builds of the bridge apart. Change the bridge only here.
//
// Field kinds: boolean, u8, u16, i32, u32, u64, text, bytes, list<T>, opt<T>, an enumeration
// or a record declared above. Function arguments may also be StreamPort (a stream's port as
// decimal text) and UiFunctionHandle (a 64-bit handle of a UI function).

// ENUM(Name, VALUE(first) VALUE(second) ...): values in position order, counted from 0.
#define PELVANE_BRIDGE_ENUMS(ENUM, VALUE)                                                   \
  ENUM(DiscoveryStatus, VALUE(loading) VALUE(ready) VALUE(denied) VALUE(wirelessDataDenied)) \
  ENUM(TransferDirection, VALUE(send) VALUE(receive))                                        \
  ENUM(TransferTaskStatus, VALUE(awaitingAcceptance) VALUE(preparing) VALUE(transferring)    \
       VALUE(retrying) VALUE(paused) VALUE(failed) VALUE(completed) VALUE(cancelled))        \
  ENUM(TransferDetailItemStatus, VALUE(waiting) VALUE(transferring) VALUE(completed))       \
  ENUM(DashboardConflictPolicy, VALUE(ask) VALUE(rename) VALUE(overwrite) VALUE(skip))       \
  ENUM(DashboardConflictDecision, VALUE(overwrite) VALUE(skip) VALUE(rename))                \
  ENUM(DashboardIncomingAction, VALUE(accept) VALUE(reject) VALUE(block))                    \
  ENUM(DashboardTransferAction, VALUE(pause) VALUE(resume) VALUE(cancel))                    \
  ENUM(DashboardErrorCode, VALUE(unblockUnavailable) VALUE(peerUnavailable)                  \
       VALUE(invalidSelection) VALUE(offerUnavailable) VALUE(transferNotRetryable)           \
       VALUE(transferNotControllable) VALUE(conflictUnavailable) VALUE(invalidConnection)    \
       VALUE(connectionExpired) VALUE(connectionTampered) VALUE(selfConnection)              \
       VALUE(invalidDeviceName) VALUE(deviceNameUnavailable)                                 \
       VALUE(autoReceiveInvalidIdentity) VALUE(autoReceiveNotVerified)                       \
       VALUE(autoReceiveUnavailable) VALUE(deviceAlreadyListed) VALUE(relayNotSupported)     \
       VALUE(relayInvalidPort) VALUE(relayLimitReached) VALUE(relayNotFound)                 \
       VALUE(relayUnavailable))                                                              \
  ENUM(EngineCommandEventKind, VALUE(accepted) VALUE(finished))

// RECORD(Name, FIELD(kind, name) ...): fields in wire order. A record is declared after the
// records it contains.
#define PELVANE_BRIDGE_RECORDS(RECORD, FIELD)                                                  \
  RECORD(DashboardDevice, FIELD(text, device_id) FIELD(text, display_name)                     \
         FIELD(text, platform) FIELD(list<text>, addresses) FIELD(boolean, reachable)          \
         FIELD(boolean, verified) FIELD(text, verified_identity) FIELD(boolean, auto_receive)  \
         FIELD(text, relay_via) FIELD(boolean, relay_capable))                                 \
  RECORD(DashboardAutoReceiveRule, FIELD(text, device_id) FIELD(text, display_name)            \
         FIELD(boolean, enabled) FIELD(u64, max_total_bytes) FIELD(u64, max_entry_count))      \
  RECORD(DashboardBlockedDevice, FIELD(text, device_id) FIELD(text, display_name))             \
  RECORD(IncomingOffer, FIELD(text, transfer_id) FIELD(text, peer_name) FIELD(text, peer_id)   \
         FIELD(u64, item_count) FIELD(text, primary_name) FIELD(u64, total_bytes)              \
         FIELD(boolean, is_text) FIELD(boolean, is_clipboard) FIELD(u8, content_kind)          \
         FIELD(opt<text>, text_preview))                                                       \
  RECORD(ConflictRequest, FIELD(text, conflict_id) FIELD(text, transfer_id)                    \
         FIELD(text, relative_path) FIELD(i32, conflict_kind))                                 \
  RECORD(DashboardRelayClient, FIELD(text, device_id) FIELD(text, display_name)                \
         FIELD(text, platform) FIELD(boolean, online))                                         \
  RECORD(DashboardSavedRelay, FIELD(text, relay_device_id) FIELD(text, display_name)           \
         FIELD(list<text>, addresses) FIELD(boolean, connected) FIELD(text, detail))           \
  RECORD(DashboardRelaySnapshot, FIELD(boolean, enabled) FIELD(opt<u16>, fixed_port)           \
         FIELD(boolean, port_conflict) FIELD(u16, port) FIELD(list<text>, addresses)           \
         FIELD(list<DashboardRelayClient>, connected_clients)                                  \
         FIELD(list<DashboardRelayClient>, authorized_clients)                                 \
         FIELD(list<DashboardSavedRelay>, saved_relays))                                       \
  RECORD(SymlinkSummary, FIELD(list<text>, packages) FIELD(list<text>, loose_links)            \
         FIELD(u32, omitted_count))                                                            \
  RECORD(TransferTask, FIELD(text, transfer_id) FIELD(text, peer_name) FIELD(text, peer_id)    \
         FIELD(text, path) FIELD(u64, item_count) FIELD(u64, skipped_count)                    \
         FIELD(boolean, is_text) FIELD(boolean, is_clipboard) FIELD(u8, content_kind)          \
         FIELD(opt<text>, text_preview) FIELD(TransferDirection, direction)                    \
         FIELD(TransferTaskStatus, status) FIELD(u64, total_bytes)                             \
         FIELD(u64, reported_bytes) FIELD(u64, transferred_bytes)                              \
         FIELD(u64, bytes_per_second) FIELD(u64, elapsed_ms)                                   \
         FIELD(u64, average_bytes_per_second)                                                  \
         FIELD(opt<DashboardConflictPolicy>, conflict_policy) FIELD(opt<text>, error_code)     \
         FIELD(opt<text>, error_stage) FIELD(opt<text>, error_message)                         \
         FIELD(opt<SymlinkSummary>, symlink_summary))                                          \
  RECORD(DashboardSnapshot, FIELD(u64, revision) FIELD(DiscoveryStatus, discovery_status)      \
         FIELD(list<DashboardDevice>, devices)                                                 \
         FIELD(list<DashboardAutoReceiveRule>, auto_receive_rules)                             \
         FIELD(text, local_device_id) FIELD(text, local_display_name)                          \
         FIELD(text, receive_directory) FIELD(u16, listener_port)                              \
         FIELD(list<DashboardBlockedDevice>, blocked_devices)                                  \
         FIELD(list<IncomingOffer>, pending_offers) FIELD(list<IncomingOffer>, rejected_offers) \
         FIELD(list<ConflictRequest>, conflicts) FIELD(list<TransferTask>, transfers)          \
         FIELD(list<text>, log_lines) FIELD(DashboardRelaySnapshot, relay))                    \
  RECORD(DashboardCommandResult, FIELD(DashboardSnapshot, snapshot)                            \
         FIELD(opt<DashboardErrorCode>, error_code))                                           \
  RECORD(TransferActiveChild, FIELD(text, name) FIELD(u64, total_bytes)                        \
         FIELD(u64, transferred_bytes))                                                        \
  RECORD(TransferDetailItem, FIELD(text, name) FIELD(boolean, is_directory)                    \
         FIELD(u64, total_files) FIELD(u64, completed_files) FIELD(u64, total_bytes)           \
         FIELD(u64, transferred_bytes) FIELD(u64, bytes_per_second) FIELD(u64, elapsed_ms)     \
         FIELD(TransferDetailItemStatus, status) FIELD(opt<TransferActiveChild>, active_child)) \
  RECORD(TransferDetailSnapshot, FIELD(text, transfer_id) FIELD(opt<text>, peer_code)          \
         FIELD(opt<text>, peer_address) FIELD(text, peer_name)                                 \
         FIELD(u64, peak_bytes_per_second) FIELD(u64, item_count) FIELD(u64, file_count)       \
         FIELD(u64, completed_items) FIELD(u64, active_items) FIELD(u64, waiting_items)        \
         FIELD(list<TransferDetailItem>, items) FIELD(u32, omitted_items))                     \
  RECORD(DashboardEngineInitialization, FIELD(text, device_id) FIELD(text, display_name)       \
         FIELD(u16, listener_port))                                                            \
  RECORD(FallbackConnectionDetails, FIELD(list<text>, addresses) FIELD(text, payload)          \
         FIELD(u64, expires_at))                                                               \
  RECORD(RegisteredNativeFile, FIELD(text, locator) FIELD(u64, size))                          \
  RECORD(EngineCommandEvent, FIELD(u32, sequence) FIELD(EngineCommandEventKind, kind)          \
         FIELD(text, command) FIELD(text, engine_version) FIELD(u32, queue_capacity)           \
         FIELD(u32, poll_interval_ms))                                                         \
  RECORD(DashboardEngineConfig, FIELD(text, support_directory) FIELD(text, receive_directory)  \
         FIELD(text, default_display_name) FIELD(boolean, host_discovery)                      \
         FIELD(boolean, reserved_flag))                                                        \
  RECORD(NativeDiscoveryObservation, FIELD(text, instance) FIELD(text, id)                     \
         FIELD(text, display_name) FIELD(list<text>, addresses)                                \
         FIELD(list<text>, capabilities) FIELD(u32, ttl))                                      \
  RECORD(SelectedFileMetadata, FIELD(text, path) FIELD(text, display_name) FIELD(u64, size)    \
         FIELD(boolean, is_directory) FIELD(boolean, is_text) FIELD(boolean, is_clipboard))    \
  RECORD(StartSendCommand, FIELD(text, device_id) FIELD(list<SelectedFileMetadata>, files)     \
         FIELD(u8, content_kind))                                                              \
  RECORD(DecideIncomingCommand, FIELD(text, transfer_id) FIELD(DashboardIncomingAction, action) \
         FIELD(DashboardConflictPolicy, conflict_policy))                                      \
  RECORD(DecideConflictCommand, FIELD(text, conflict_id)                                       \
         FIELD(DashboardConflictDecision, decision))                                           \
  RECORD(SetAutoReceiveRuleCommand, FIELD(text, device_id) FIELD(boolean, enabled))            \
  RECORD(AddFallbackConnectionCommand, FIELD(text, input))

// FUNCTION(id, name, (argument kinds in wire order), result): ids are the positions of the
// names in alphabetical order, from 1. The result is the success value; Fallible<T> also
// answers an error text; void answers nothing.
#define PELVANE_BRIDGE_FUNCTIONS(FUNCTION)                                                       \
  FUNCTION(1, add_fallback_connection, (AddFallbackConnectionCommand), DashboardCommandResult)   \
  FUNCTION(2, clear_private_cache, (), Fallible<u64>)                                           \
  FUNCTION(3, clear_transfer_records, (TransferDirection), DashboardCommandResult)              \
  FUNCTION(4, configure_relay_server, (boolean, opt<u16>), DashboardCommandResult)              \
  FUNCTION(5, control_transfer, (text, DashboardTransferAction), DashboardCommandResult)        \
  FUNCTION(6, dashboard_relay_snapshot_default, (), DashboardRelaySnapshot)                     \
  FUNCTION(7, dashboard_snapshot, (), DashboardSnapshot)                                        \
  FUNCTION(8, decide_conflict, (DecideConflictCommand), DashboardCommandResult)                 \
  FUNCTION(9, decide_incoming, (DecideIncomingCommand), DashboardCommandResult)                 \
  FUNCTION(10, delete_transfer_record, (text), DashboardCommandResult)                          \
  FUNCTION(11, engine_version, (), text)                                                        \
  FUNCTION(12, execute_engine_command, (text, StreamPort), void)                                \
  FUNCTION(13, fallback_connection_details, (), Fallible<FallbackConnectionDetails>)            \
  FUNCTION(14, ingest_native_discovery, (NativeDiscoveryObservation), Fallible<void>)           \
  FUNCTION(15, initialize_dashboard_engine, (DashboardEngineConfig),                            \
           Fallible<DashboardEngineInitialization>)                                             \
  FUNCTION(16, initialize_engine, (), void)                                                     \
  FUNCTION(17, join_relay_server, (text), DashboardCommandResult)                               \
  FUNCTION(18, native_network_changed, (), Fallible<void>)                                      \
  FUNCTION(19, record_receive_diagnostic, (text), void)                                         \
  FUNCTION(20, refresh_dashboard, (), DashboardCommandResult)                                   \
  FUNCTION(21, regenerate_relay_join_code, (), DashboardCommandResult)                          \
  FUNCTION(22, register_native_directory, (text), Fallible<text>)                               \
  FUNCTION(23, register_native_file, (i32), Fallible<RegisteredNativeFile>)                     \
  FUNCTION(24, relay_qr_payload, (), Fallible<text>)                                            \
  FUNCTION(25, release_native_directory, (text), boolean)                                       \
  FUNCTION(26, release_native_file, (text), Fallible<void>)                                     \
  FUNCTION(27, remove_native_discovery, (text), Fallible<void>)                                 \
  FUNCTION(28, remove_relay_server, (text), DashboardCommandResult)                             \
  FUNCTION(29, retry_transfer, (text), DashboardCommandResult)                                  \
  FUNCTION(30, retry_transfer_with_link_policy, (text, boolean), DashboardCommandResult)        \
  FUNCTION(31, revoke_relay_client, (text), DashboardCommandResult)                             \
  FUNCTION(32, set_auto_receive_rule, (SetAutoReceiveRuleCommand), DashboardCommandResult)      \
  FUNCTION(33, set_native_discovery_status, (DiscoveryStatus), Fallible<void>)                  \
  FUNCTION(34, start_send, (StartSendCommand), DashboardCommandResult)                          \
  FUNCTION(35, text_transfer_path, (text), Fallible<text>)                                      \
  FUNCTION(36, transfer_reveal_path, (text), Fallible<text>)                                    \
  FUNCTION(37, unblock_device, (text), DashboardCommandResult)                                  \
  FUNCTION(38, update_local_device_display_name, (text), DashboardCommandResult)                \
  FUNCTION(39, watch_dashboard, (StreamPort), void)                                             \
  FUNCTION(40, watch_directory_files, (UiFunctionHandle, UiFunctionHandle), void)               \
  FUNCTION(41, watch_receive_files, (UiFunctionHandle), void)                                   \
  FUNCTION(42, watch_transfer_details, (text, StreamPort), void)

// Kept by hand beside the table and changed together with it: ids_are_alphabetical_positions() in
// functions.hpp walks the rows, requires ids 1, 2, 3 and so on with strictly rising names, and
// compares the last position with this number, so a mismatch stops the build. For example, a new
// name sorting between engine_version (11) and execute_engine_command (12) takes id 12, the old 12
// to 42 become 13 to 43, and this becomes 43. Names compare as plain strings, so a prefix comes
// first, as retry_transfer (29) does before retry_transfer_with_link_policy (30). The count itself
// is not part of the hashed definition text.
#define PELVANE_BRIDGE_FUNCTION_COUNT 42
