/*
 * Brings stored transfers back in line with what is on disk and reports where each one stands.
 * recover_transfers passes every listed row to RecoveryPass::settle, which decides a state from
 * the row, its files and their journaled ranges, stores it if it differs, and adds an entry to the
 * report. Receives whose files turn out to be complete also queue their part files. These are
 * removed by clean_up only after all rows are settled, because it needs the whole report to know
 * which paths are still in use. A storage error in settle ends the run before any removal.
 */
#include "pelvane/core/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "pelvane/base/hex.hpp"
#include "pelvane/core/codes.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/core/shared_storage.hpp"
#include "pelvane/core/source_reader.hpp"

namespace pelvane::core {

namespace fs = std::filesystem;
using storage::FileState;
using storage::TransferDirection;
using storage::TransferState;

std::string_view recovery_disposition_name(RecoveryDisposition disposition) {
  switch (disposition) {
    case RecoveryDisposition::WaitingForPeer: return "WaitingForPeer";
    case RecoveryDisposition::Paused: return "Paused";
    case RecoveryDisposition::Completed: return "Completed";
    case RecoveryDisposition::Cancelled: return "Cancelled";
    case RecoveryDisposition::Failed: return "Failed";
  }
  // Reached only for a value outside the enumeration.
  return "Failed";
}

std::string recovered_session_label(const storage::Id16& transfer_id) {
  return "recovered-" + to_hex(transfer_id);
}

// Finds where the bytes received so far are: the first part file that exists, the hidden name
// before the plain one, else the destination. The destination is returned even if nothing is
// there, so the caller must still examine the result.
fs::path current_bytes_path(const std::string& root_text, const std::string& relative_path,
                            const storage::TransferFileRow& file) {
  fs::path destination = fs::path(root_text) / relative_path;
  std::vector<fs::path> candidates;
  // A recorded part file is the only one: a file under the usual part names may be another's.
  if (file.temp_path) {
    candidates.emplace_back(*file.temp_path);
  } else {
    if (auto hidden = hidden_part_path(destination)) candidates.push_back(*hidden);
    if (auto plain = part_path(destination)) candidates.push_back(*plain);
  }
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) return candidate;
  }
  return destination;
}

namespace {

// A part file that may be removed once all transfers are settled. The ids let clean_up recognise
// the file's own row in the report.
struct CleanupEntry {
  std::string root_text;
  fs::path path;
  storage::Id16 transfer_id{};
  storage::Id16 file_id{};
};

// What a row becomes: state and code are stored with the transfer, while disposition goes only
// into the report.
struct Decision {
  TransferState state;
  std::optional<std::string> code;
  RecoveryDisposition disposition;
};

Decision failed(std::string code) { return {TransferState::failed, std::move(code), RecoveryDisposition::Failed}; }

// Returns nothing when the file can still be sent, else the code that fails its transfer.
std::optional<std::string> check_send_file(const storage::TransferFileRow& file) {
  if (!file.source_locator) return codes::kRecoverySourceLocatorMissing;
  std::string locator(file.source_locator->begin(), file.source_locator->end());
  if (!is_valid_utf8(locator)) return codes::kRecoverySourcePermission;
  // These references are not file system paths, so lstat cannot check them; they pass without a
  // look at the file.
  if (locator.starts_with("content://") || locator.starts_with("ios-scoped:v1:")) return std::nullopt;
  struct stat st {};
  if (::lstat(locator.c_str(), &st) != 0) return codes::kRecoverySourceUnavailable;
  // Times are compared in whole milliseconds, as the row stores them. A time that cannot be
  // expressed so counts as a changed file.
  auto modified = modified_ms_of(st.st_mtim);
  if (!modified || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size ||
      *modified != file.mtime_ms) {
    return codes::kFileSourceChanged;
  }
  // Opened only to learn whether reading is permitted. O_NONBLOCK keeps the open from hanging if a
  // pipe has taken the file's place since the lstat.
  int fd = ::open(locator.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return codes::kRecoverySourcePermission;
  ::close(fd);
  return std::nullopt;
}

// True only if the file there has the recorded size and hash. Type and size are compared first
// because they are cheap, while the hash reads the whole file. A read error gives false, so the
// file is then treated as unfinished.
bool verified_at_destination(const fs::path& destination, const storage::TransferFileRow& file) {
  if (!file.expected_hash) return false;
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != file.size) {
    return false;
  }
  auto reader = open_path_reader(destination);
  if (!reader) return false;
  if (!read_source_to_end(*reader)) return false;
  auto digest = finish_source_reader(std::move(reader).value());
  return digest && *digest == *file.expected_hash;
}

// One pass over the stored transfers. It collects part files to remove across the settle calls, so
// the same object must serve all rows and then clean_up.
class RecoveryPass {
 public:
  RecoveryPass(storage::Repository& repository) : m_repository(repository) {}

  // Checks a receive file by file. The first file with a problem fails the whole transfer, but
  // files already marked completed before it stay marked.
  Decision recheck_receive(const storage::TransferRow& transfer, const std::vector<storage::TransferFileRow>& files) {
    if (!transfer.destination_root) return failed(codes::kRecoveryDestinationMissing);
    if (files.empty()) return {TransferState::completed, std::nullopt, RecoveryDisposition::Completed};
    const std::string& root_text = *transfer.destination_root;
    bool unfinished = false;
    bool unjournaled_tail = false;
    for (const auto& file : files) {
      // Checked before the path is used on disk, so a stored ".." or absolute path cannot lead out
      // of the root.
      if (!validate_relative_path(file.relative_path)) return failed(codes::kFileUnsafePath);
      fs::path destination = fs::path(root_text) / file.relative_path;
      if (file.state == FileState::completed || file.state == FileState::skipped) continue;
      // The row says unfinished but the right bytes are in place, as when the program stopped
      // after the move and before the row was updated.
      if (verified_at_destination(destination, file)) {
        auto marked = m_repository.set_file_state(transfer.transfer_id, file.file_id, FileState::completed,
                                                  file.expected_hash);
        if (!marked) return failed(codes::kRecoveryFileStateUnwritable);
        // Only a recorded part file is removed; without a record nothing beside it is ours.
        if (file.temp_path) m_cleanup.push_back({root_text, fs::path(*file.temp_path), transfer.transfer_id, file.file_id});
        continue;
      }
      unfinished = true;
      struct stat st {};
      // Something already holds the final name. Only a regular file that the transfer may replace
      // is acceptable.
      if (::lstat(destination.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || !file.replace_existing)) {
        return failed(codes::kRecoveryFinalConflict);
      }
      auto ranges = m_repository.load_file_ranges(transfer.transfer_id, file.file_id);
      if (!ranges) return failed(codes::kRecoveryJournalUnreadable);
      std::uint64_t journal_end = 0;
      // The journal must be empty or one range from offset 0 that ends on a chunk boundary or at
      // the file's end. With 4 MiB chunks a 10 MiB file may be journaled up to 4, 8 or 10 MiB; 6
      // MiB is refused.
      if (ranges->size() == 1) {
        const auto& range = ranges->front();
        bool on_grid = range.end_offset == file.size || range.end_offset % kChunkSize == 0;
        if (range.start_offset != 0 || range.end_offset > file.size || !on_grid) {
          return failed(codes::kRecoveryNonContiguousJournal);
        }
        journal_end = range.end_offset;
      } else if (ranges->size() > 1) {
        return failed(codes::kRecoveryNonContiguousJournal);
      }
      fs::path bytes = current_bytes_path(root_text, file.relative_path, file);
      if (::lstat(bytes.c_str(), &st) != 0) {
        int e = errno;
        // Nothing journaled and nothing on disk: this file has not been started, which is no
        // error.
        if (journal_end == 0 && e == ENOENT) continue;
        if (io_error_kind(e) == IoErrorKind::PermissionDenied) return failed(codes::kRecoveryDestinationPermission);
        return failed(codes::kRecoveryPartMissing);
      }
      // A file shorter than the journaled range lacks bytes that the journal counts as received.
      if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < journal_end) {
        return failed(codes::kRecoveryPartInvalid);
      }
      // Bytes past the journal do not fail the transfer; they only add a code to the result. A 9
      // MiB part file journaled up to 8 MiB has such a tail.
      if (static_cast<std::uint64_t>(st.st_size) > journal_end) unjournaled_tail = true;
    }
    if (!unfinished) return {TransferState::completed, std::nullopt, RecoveryDisposition::Completed};
    return {TransferState::waiting_for_peer,
            unjournaled_tail ? std::optional<std::string>(codes::kRecoveryUnjournaledTail) : std::nullopt,
            RecoveryDisposition::WaitingForPeer};
  }

  // A transfer stored in a final state is settled from its row alone: its files are never read.
  static std::optional<Decision> decide_final(const storage::TransferRow& transfer) {
    switch (transfer.state) {
      case TransferState::cancelled: return Decision{TransferState::cancelled, std::nullopt, RecoveryDisposition::Cancelled};
      case TransferState::failed:
        // The stored code is kept, so repeated recoveries report the same cause; a failed row
        // without one gets a general code.
        return Decision{TransferState::failed,
                        transfer.error_code ? transfer.error_code
                                            : std::optional<std::string>(codes::kRecoveryPreviouslyFailed),
                        RecoveryDisposition::Failed};
      case TransferState::completed: return Decision{TransferState::completed, std::nullopt, RecoveryDisposition::Completed};
      default: return std::nullopt;
    }
  }

  Decision decide(const storage::TransferRow& transfer, const std::vector<storage::TransferFileRow>& files) {
    // Other pauses stand and their files are not checked. One caused by expired background time is
    // rechecked like an interrupted transfer.
    if (transfer.state == TransferState::paused &&
        transfer.pause_reason != storage::PauseReason::system_background_expired) {
      return {TransferState::paused, std::nullopt, RecoveryDisposition::Paused};
    }
    if (transfer.direction == TransferDirection::send) {
      for (const auto& file : files) {
        if (auto code = check_send_file(file)) return failed(*code);
      }
      return {TransferState::waiting_for_peer, std::nullopt, RecoveryDisposition::WaitingForPeer};
    }
    return recheck_receive(transfer, files);
  }

  Result<void, std::string> settle(const storage::TransferRow& row, RecoveryReport& report) {
    std::vector<storage::TransferFileRow> files;
    std::optional<Decision> settled = decide_final(row);
    if (!settled) {
      auto listed = m_repository.list_transfer_files(row.transfer_id);
      if (!listed) return fail(std::string(listed.error().code()));
      files = std::move(listed).value();
      settled = decide(row, files);
    }
    // Read after the decision, because a recheck may just have marked files as completed. The file
    // list above was read before that and can still show their old states.
    auto summary = m_repository.summarize_transfer_files(row.transfer_id);
    if (!summary) return fail(std::string(summary.error().code()));
    const Decision& decision = *settled;
    // An unchanged row is not written, so it gets no new time stamp.
    if (decision.state != row.state || decision.code != row.error_code) {
      auto stored = m_repository.set_transfer_state(row.transfer_id, decision.state, decision.code, storage_now_ms());
      if (!stored) return fail(std::string(stored.error().code()));
    }
    RecoveryEntry entry;
    entry.transfer = row;
    entry.transfer.state = decision.state;
    entry.transfer.error_code = decision.code;
    // A transfer that is no longer paused must not be reported with a pause reason.
    if (decision.disposition != RecoveryDisposition::Paused) entry.transfer.pause_reason.reset();
    entry.files = std::move(files);
    entry.summary = std::move(summary).value();
    entry.code = decision.code;
    entry.disposition = decision.disposition;
    report.entries.push_back(std::move(entry));
    return {};
  }

  // Removes the recorded part file of each file found complete at its destination, unless an
  // unfinished file still records the same path or a stored receive has a file there.
  void clean_up(const RecoveryReport& report, const LogSink& log) {
    if (m_cleanup.empty()) return;
    auto is_cleanup = [&](const storage::Id16& transfer, const storage::Id16& file) {
      return std::any_of(m_cleanup.begin(), m_cleanup.end(),
                         [&](const CleanupEntry& c) { return c.transfer_id == transfer && c.file_id == file; });
    };
    std::set<fs::path> protected_paths;
    for (const auto& entry : report.entries) {
      const auto& t = entry.transfer;
      if (t.direction != TransferDirection::receive || !t.destination_root) continue;
      // A receive that failed its recheck is not skipped here, so its part files stay protected.
      if (entry.disposition == RecoveryDisposition::Completed || entry.disposition == RecoveryDisposition::Cancelled) {
        continue;
      }
      for (const auto& file : entry.files) {
        if (file.state == FileState::completed || file.state == FileState::skipped) continue;
        // The listed state of a queued file predates its completion. Without this test the file
        // would look unfinished and protect the very part file to be removed.
        if (is_cleanup(t.transfer_id, file.file_id) || !validate_relative_path(file.relative_path)) continue;
        // Paths on both sides are normalised, so that two spellings of one path match in the set.
        protected_paths.insert(current_bytes_path(*t.destination_root, file.relative_path, file).lexically_normal());
      }
    }
    for (const auto& c : m_cleanup) {
      fs::path path = c.path.lexically_normal();
      if (protected_paths.contains(path)) continue;
      // Only paths below the root may be removed. With root "/data/in", "/data/other/a.part"
      // becomes "../other/a.part" and is left alone.
      fs::path relative = path.lexically_relative(fs::path(c.root_text).lexically_normal());
      if (relative.empty() || *relative.begin() == "..") continue;
      // A path that is a destination of this or any stored receive is a received file, not a part.
      auto recorded = m_repository.destination_recorded(c.root_text, relative.native());
      // If the lookup fails, the file is kept: a leftover part costs only space, a deleted
      // received file is lost.
      if (!recorded || *recorded) continue;
      remove_part_file(c.root_text, path, log);
    }
  }

 private:
  storage::Repository& m_repository;
  std::vector<CleanupEntry> m_cleanup;
};

}  // namespace

Result<RecoveryReport, std::string> recover_transfers(storage::Repository& repository, const LogSink& log) {
  auto listed = repository.list_transfers(1000);
  if (!listed) return fail(std::string(listed.error().code()));
  RecoveryPass pass(repository);
  RecoveryReport report;
  std::set<storage::Id16> seen;
  for (const auto& row : *listed) {
    seen.insert(row.transfer_id);
    if (auto settled = pass.settle(row, report); !settled) return fail(settled.error());
  }
  // Older unfinished transfers past the newest 1,000 are settled too.
  if (listed->size() == 1000) {
    auto older = repository.list_unfinished_transfers();
    if (!older) return fail(std::string(older.error().code()));
    for (const auto& row : *older) {
      // The second list can repeat rows of the first; settling one twice would put it in the
      // report twice.
      if (seen.contains(row.transfer_id)) continue;
      if (auto settled = pass.settle(row, report); !settled) return fail(settled.error());
    }
  }
  pass.clean_up(report, log);
  return report;
}

}  // namespace pelvane::core
