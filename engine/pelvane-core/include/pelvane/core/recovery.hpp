#pragma once
// Start-up recovery pass: settles every stored transfer that the previous run left
// unfinished, from the database and the disk alone, before any session exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/core/file_error.hpp"
#include "pelvane/storage/repository.hpp"

namespace pelvane::core {

enum class RecoveryDisposition : std::uint8_t {
  WaitingForPeer = 0,
  Paused = 1,
  Completed = 2,
  Cancelled = 3,
  Failed = 4,
};
std::string_view recovery_disposition_name(RecoveryDisposition disposition);

struct RecoveryEntry {
  storage::TransferRow transfer;               // as updated by the pass
  // As read, before files were marked completed; empty for a transfer stored in a final state
  // (completed, cancelled, failed), which is settled from its row without reading its files.
  std::vector<storage::TransferFileRow> files;
  // The record's name and item count, summarised by the database for every transfer, finished
  // ones included.
  storage::TransferFilesSummary summary;
  std::optional<std::string> code;
  RecoveryDisposition disposition = RecoveryDisposition::Failed;
};

struct RecoveryReport {
  std::vector<RecoveryEntry> entries;
};

// Runs the pass over the newest 1,000 transfers and then every older transfer that is not in
// a final state. Fails only with a storage code.
Result<RecoveryReport, std::string> recover_transfers(storage::Repository& repository, const LogSink& log);

// Where a received file's bytes are: its recorded part file (temp_path) when that exists;
// for a file without a record, the hidden or else the plain part name when one exists; else
// the destination.
std::filesystem::path current_bytes_path(const std::string& root_text, const std::string& relative_path,
                                         const storage::TransferFileRow& file);

// "recovered-" and the 32 lowercase hex digits of the wire transfer id.
std::string recovered_session_label(const storage::Id16& transfer_id);

}  // namespace pelvane::core
