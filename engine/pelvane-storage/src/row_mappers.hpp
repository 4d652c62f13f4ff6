#pragma once
// Turns one result row into a record, checking what the record requires beyond the
// column's declared type. A refused column fails the whole read with a column error.

#include <vector>

#include "pelvane/storage/records.hpp"
#include "sqlite_util.hpp"

namespace pelvane::storage::detail {

StorageResult<TransferRow> map_transfer_row(const Statement& row);
StorageResult<TransferFileRow> map_transfer_file_row(const Statement& row);
StorageResult<ResumeFileRow> map_resume_file_row(const Statement& row);
StorageResult<VerifiedRange> map_verified_range_row(const Statement& row);
StorageResult<ManualDeviceRow> map_manual_device_row(const Statement& row);
StorageResult<DeviceRow> map_device_row(const Statement& row);
StorageResult<SavedRelayRow> map_saved_relay_row(const Statement& row);
StorageResult<RelayClientRow> map_relay_client_row(const Statement& row);
StorageResult<AutoReceiveRuleRow> map_auto_receive_rule_row(const Statement& row);
StorageResult<Id32> map_device_id_row(const Statement& row);
StorageResult<Bytes> map_source_locator_row(const Statement& row);

StorageResult<Id16> id16_from_blob(ByteView blob, std::string_view column);
StorageResult<Id32> bytes32_from_blob(ByteView blob, std::string_view column);

// The 19 transfers columns in table order, for every query that returns whole transfers.
#define STORAGE_TRANSFER_COLUMNS                                                         \
  "transfer_id, session_id, direction, peer_device_id, peer_device_name, state, "        \
  "manifest_hash, total_bytes, verified_bytes, destination_root, error_code, created_at, " \
  "updated_at, elapsed_millis, pause_reason, is_text, text_preview, is_clipboard, send_type, " \
  "moved_bytes, skipped_count "

// Steps `stmt` to the end, mapping every row; the first refused row fails the list.
template <class T, class Mapper>
StorageResult<std::vector<T>> collect(Statement& stmt, Mapper mapper) {
  std::vector<T> out;
  for (;;) {
    STORAGE_TRY_ASSIGN(has_row, stmt.step());
    if (!has_row) break;
    STORAGE_TRY_ASSIGN(record, mapper(stmt));
    out.push_back(std::move(record));
  }
  return out;
}

// Steps once; none when there is no row.
template <class T, class Mapper>
StorageResult<std::optional<T>> first_row(Statement& stmt, Mapper mapper) {
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row) return std::optional<T>();
  STORAGE_TRY_ASSIGN(record, mapper(stmt));
  stmt.reset();  // no statement stays active inside a caller's transaction
  return std::optional<T>(std::move(record));
}

// Reads a single integer answer (COUNT, EXISTS); a missing row is a value error.
StorageResult<std::int64_t> single_integer(Statement& stmt);

std::vector<std::string> split_lines(std::string_view text, bool skip_empty);
std::string join_lines(const std::vector<std::string>& items);

}  // namespace pelvane::storage::detail
