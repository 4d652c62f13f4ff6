#pragma once
// The engine's one SQLite connection to "pelvane.sqlite3" and every operation on it.
//
// Threads: the connection has no mutex of its own. The caller holds the engine's storage
// lock around every call (a short sequence of calls may share one hold); any thread may
// call while holding it. No operation reads a clock: every time is the caller's, in
// milliseconds since the Unix epoch. Argument checks run before any statement and fail
// with "storage.invalid_input" and a fixed text; nothing is written then.

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/storage/errors.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::storage {

inline constexpr std::string_view kDatabaseFileName = "pelvane.sqlite3";

class Repository;

// Opens (creating when missing, owner-only), configures, checks, migrates to schema 12 and
// checks again. On failure the connection is closed before returning, so the caller may
// move the file and its "-wal"/"-shm" companions at once; this never renames or deletes a
// file. Codes: corrupt_database, unsupported_schema, open_failed, migration_failed,
// constraint_violation.
StorageResult<Repository> open_repository(std::string_view path);

class Repository {
 public:
  Repository(Repository&&) noexcept;
  Repository& operator=(Repository&&) noexcept;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  ~Repository();

  // ---- Transfers and their files ----

  // The transfer and all its files in one transaction, or nothing. The peer's devices row
  // must exist (upsert_device first). A repeated id/path: constraint_violation.
  StorageResult<void> insert_transfer(const NewTransfer& transfer,
                                      std::span<const TransferFileRow> files);
  // The same with `file_count` files made one at a time by `next_file` (called once per
  // file, in order), so that a large manifest is never held a second time as rows. A text
  // transfer's rules need all its files at once: use the form above for it.
  StorageResult<void> insert_transfer(const NewTransfer& transfer, std::size_t file_count,
                                      const std::function<void(TransferFileRow& row)>& next_file);
  StorageResult<std::optional<TransferRow>> get_transfer(const Id16& transfer_id);
  // The stored receive of that session, peer and manifest whose files are exactly the
  // requested ones (any order, once each); else resume_mismatch. Files in request order.
  StorageResult<StoredResume> load_transfer_by_session(const Id16& session_id,
                                                       const Id32& peer_device_id,
                                                       const Digest& manifest_hash,
                                                       std::span<const ResumeFile> files);
  // Newest first; limit 1..1000.
  StorageResult<std::vector<TransferRow>> list_transfers(std::uint64_t limit);
  StorageResult<std::vector<TransferRow>> list_text_transfers();
  // Every transfer not in a final state (completed, cancelled, failed), newest first, with no
  // limit: start-up recovery must settle all of them.
  StorageResult<std::vector<TransferRow>> list_unfinished_transfers();
  StorageResult<std::vector<TransferFileRow>> list_transfer_files(const Id16& transfer_id);
  // Counted and named by the database without reading the rows out: a transfer of any size
  // costs one small answer. An unknown transfer has no files.
  StorageResult<TransferFilesSummary> summarize_transfer_files(const Id16& transfer_id);
  // An absent digest keeps the stored one.
  StorageResult<void> set_file_state(const Id16& transfer_id, const Id16& file_id,
                                     FileState state, const std::optional<Digest>& actual_hash);
  StorageResult<void> rename_transfer_file(const Id16& transfer_id, const Id16& file_id,
                                           std::string_view relative_path);
  StorageResult<void> record_final_fingerprint(const Id16& transfer_id, const Id16& file_id,
                                               const FileFingerprint& fingerprint);
  // The file completed with its digest and, in the same transaction (one sync, not two), its
  // final fingerprint; a fingerprint the database refuses is dropped, the completion stays.
  StorageResult<void> complete_received_file(const Id16& transfer_id, const Id16& file_id,
                                             const Digest& actual_hash,
                                             const FileFingerprint& fingerprint);
  // The same, with the file's last verified ranges (none: nothing new since its last
  // checkpoint) merged in and the fingerprint optional, all in one transaction: a file whose
  // last chunks were never checkpointed is recorded whole or not at all.
  StorageResult<void> complete_received_file(const Id16& transfer_id, const Id16& file_id,
                                             const ReceivedCompletion& completion);
  // The completions of several files of one transfer in one transaction: all or none.
  StorageResult<void> complete_received_files(const Id16& transfer_id,
                                              const std::vector<std::pair<Id16, ReceivedCompletion>>& files);
  // The digest of the newest identical completed receive into the same root and path.
  StorageResult<std::optional<Digest>> find_received_duplicate(
      std::string_view destination_root, std::string_view relative_path,
      const FileFingerprint& fingerprint);
  // Whether an unfinished receive into that root still has an unfinished file at the path.
  // Found through the unfinished transfers, so its cost does not grow with history.
  StorageResult<bool> destination_in_use(std::string_view destination_root,
                                         std::string_view relative_path);
  // Whether any stored receive into that root, in any state, has a file at the path (a
  // received file or one still on its way): such a path is never removed as a part file.
  StorageResult<bool> destination_recorded(std::string_view destination_root,
                                           std::string_view relative_path);
  // Locators of unfinished sends (not completed/cancelled) containing `needle` as bytes.
  StorageResult<std::vector<Bytes>> sources_in_use(std::string_view needle);
  // Locators of one transfer's files containing `needle` as bytes.
  StorageResult<std::vector<Bytes>> transfer_sources_containing(const Id16& transfer_id, std::string_view needle);
  // Deletes a completed, cancelled or failed transfer with its files and ranges.
  StorageResult<bool> delete_finished_transfer(const Id16& transfer_id);

  // ---- Transfer state changes ----

  // The user's pause/resume/cancel/retry, checked against the stored state in one
  // immediate transaction; returns the new state.
  StorageResult<TransferState> control_transfer_transition(const Id16& transfer_id,
                                                           TransferTransition transition,
                                                           std::int64_t now);
  // A session's report: paused stays paused until completed/cancelled, cancelled stays
  // cancelled, verified_bytes never decreases.
  StorageResult<void> apply_transfer_progress(const Id16& transfer_id, TransferState reported,
                                              const std::optional<std::string>& error_code,
                                              std::int64_t now,
                                              const std::optional<TransferProgress>& progress);
  // The recovery pass's verdict, without transition rules.
  StorageResult<void> set_transfer_state(const Id16& transfer_id, TransferState state,
                                         const std::optional<std::string>& error_code,
                                         std::int64_t now);

  // ---- Verified ranges and checkpoints ----

  // Merges 1..4096 ranges of generation `generation` into the file's stored ranges and
  // sets the transfer's verified_bytes to the covered sum; returns the stored list.
  StorageResult<std::vector<VerifiedRange>> commit_checkpoint(const Id16& transfer_id,
                                                              const Id16& file_id,
                                                              std::span<const ByteRange> ranges,
                                                              std::uint64_t generation,
                                                              std::int64_t now);
  StorageResult<std::vector<VerifiedRange>> load_verified_ranges(const Id16& transfer_id,
                                                                 const Id16& file_id);
  // Same as load_verified_ranges (the recovery pass's entry point).
  StorageResult<std::vector<VerifiedRange>> load_file_ranges(const Id16& transfer_id,
                                                             const Id16& file_id);

  // ---- Devices ----

  StorageResult<void> upsert_device(const DeviceRow& device);
  StorageResult<std::optional<DeviceRow>> get_device(const Id32& device_id);
  StorageResult<std::optional<std::string>> device_display_name(const Id32& device_id);
  StorageResult<void> clear_device_block(const Id32& device_id);
  StorageResult<std::optional<ManualDeviceRow>> get_manual_device(const Id32& device_id);
  StorageResult<std::vector<ManualDeviceRow>> list_manual_devices();
  // Returns the ids evicted to keep 32 "added" and 16 "reverse" rows, in deletion order.
  StorageResult<std::vector<Id32>> upsert_manual_device(const ManualDeviceRow& device);
  // Forgets one address; returns the remaining ones (empty when the row went or is absent).
  StorageResult<std::vector<std::string>> update_manual_device_addresses(const Id32& device_id,
                                                                         std::string_view address);

  // ---- Relays ----

  StorageResult<std::vector<SavedRelayRow>> list_saved_relays();
  // At most 4 saved relays: a new fifth id is constraint_violation.
  StorageResult<void> upsert_saved_relay(const SavedRelayRow& relay);
  StorageResult<bool> delete_saved_relay(const Id32& relay_device_id);
  StorageResult<std::optional<RelayServerConfigRow>> load_relay_server_config();
  StorageResult<void> save_relay_server_config(const RelayServerConfigRow& config);
  StorageResult<std::vector<RelayClientRow>> list_relay_clients();
  StorageResult<bool> relay_client_exists(const Id32& device_id);
  // At most 64 clients: a new 65th id is constraint_violation; an existing one keeps
  // its authorized_at.
  StorageResult<void> authorize_relay_client(const RelayClientRow& client);
  StorageResult<bool> touch_relay_client(const Id32& device_id, std::string_view display_name,
                                         std::string_view platform, std::int64_t last_seen_at);
  StorageResult<bool> delete_relay_client(const Id32& device_id);

  // ---- Auto-receive rules ----

  StorageResult<void> set_auto_receive(const Id32& device_id, bool enabled, std::int64_t now);
  StorageResult<std::vector<AutoReceiveRuleRow>> list_auto_receive_rules();

  struct Impl;

 private:
  explicit Repository(std::unique_ptr<Impl> impl);
  friend StorageResult<Repository> open_repository(std::string_view path);

  std::unique_ptr<Impl> m_impl;
};

// ---- Checks shared with callers and tests (pure, no database) ----

// The first failing rule of a new transfer, as invalid_input with its fixed text.
// `files_checked_later`: the files come one at a time and each goes through
// validate_transfer_file (the text transfer's file rule is then not checked).
StorageResult<void> validate_new_transfer(const NewTransfer& transfer,
                                          std::span<const TransferFileRow> files,
                                          bool files_checked_later = false);
StorageResult<void> validate_transfer_file(const TransferFileRow& file);
// Generation 1..INT64_MAX, then every range non-empty and inside the file.
StorageResult<void> validate_verified_ranges(std::span<const ByteRange> ranges,
                                             std::uint64_t file_size, std::uint64_t generation);
// The state a user's command leads to from `stored`; nullopt where it is not allowed.
std::optional<TransferState> control_transition_target(TransferState stored,
                                                       TransferTransition transition);
// Sorts by start then end and joins overlapping or touching ranges (larger end, larger
// generation).
std::vector<VerifiedRange> merge_verified_ranges(std::vector<VerifiedRange> candidates);

}  // namespace pelvane::storage
