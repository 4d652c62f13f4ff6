/*
 * Finds the file behind a stored transfer, deletes history records together with what they leave
 * behind, and empties the private cache. Callers pass the dashboard's transfer label, which
 * find_stored_transfer_id turns into the storage key. The path lookups check their result on disk
 * and otherwise answer with one fixed error code. A deletion removes the database row before the
 * in-memory entries, then the leftover files, and last the dashboard entry, so a record that
 * storage kept also stays listed.
 */
#include "pelvane/dashboard/records_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "pelvane/base/blake3.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/native_registry.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_settings.hpp"
#include "pelvane/dashboard/edits.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/send_commands.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/send_task.hpp"
#include "private_folder.hpp"

namespace pelvane::ffi {
namespace fs = std::filesystem;
using storage::TransferDirection;
using storage::TransferState;

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// In clear_private_cache this decides the fate of a transfer's files: finished ones may be
// cleared, those in every other state are protected.
bool finished_state(TransferState state) {
  return state == TransferState::completed || state == TransferState::cancelled || state == TransferState::failed;
}

// Subtracting first keeps the test itself from overflowing: with b = 10, any a above the maximum
// minus 10 gives the maximum instead of wrapping round to a small total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::string> utf8_path_text(const fs::path& path) {
  std::string text = path.string();
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The locator is stored as raw bytes and is taken as a path only when it is valid UTF-8 with a
// leading slash: "/a/b" passes, while "a/b" and an empty locator give nothing.
std::optional<std::string> absolute_locator(const std::optional<Bytes>& locator) {
  if (!locator) return std::nullopt;
  std::string text(locator->begin(), locator->end());
  if (!core::is_valid_utf8(text) || !text.starts_with('/')) return std::nullopt;
  return text;
}

// The root is resolved so that path_within can compare it with other resolved paths. A root that
// no longer exists cannot be resolved and gives nothing.
std::optional<fs::path> canonical_root(const std::optional<std::string>& root) {
  if (!root) return std::nullopt;
  std::error_code error;
  fs::path resolved = fs::canonical(*root, error);
  if (error) return std::nullopt;
  return resolved;
}

// Reads the file once: its size, BLAKE3 digest, UTF-8 validity (text) and PNG signature
// (clipboard) must all match the record.
bool stored_content_matches(const fs::path& path, const storage::TransferRow& row, const Digest& expected) {
  // A link put in place of the file after its path was resolved makes this open fail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  Blake3Hasher hasher;
  Utf8StreamCheck utf8;
  std::array<std::uint8_t, 8> head{};
  std::uint64_t count = 0;
  bool ok = true;
  std::vector<std::uint8_t> buffer(kPreviewReadChunk);
  while (ok) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is tried again. Otherwise zero means the end of the file, and a negative
    // result fails the whole check.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    const auto length = static_cast<std::size_t>(got);
    // Bytes are placed by their offset in the file, because the signature may arrive over several
    // reads: after a first read of 3 bytes, the next one continues at head[3].
    for (std::size_t i = 0; i < length && count + i < head.size(); ++i) head[count + i] = buffer[i];
    count += length;
    // A file longer than its record ends the loop here instead of being read to its end.
    if (count > row.total_bytes) ok = false;
    const ByteView chunk(buffer.data(), length);
    hasher.update(chunk);
    if (row.is_text && !utf8.feed(chunk)) ok = false;
  }
  ::close(fd);
  if (!ok || count != row.total_bytes || hasher.finalize() != expected) return false;
  // feed accepts a chunk that stops inside a multi-byte character, so the end of the text needs
  // this separate check.
  if (row.is_text) return utf8.complete();
  // A file shorter than eight bytes leaves zeros at the end of head, which cannot equal the
  // signature.
  return head == kPngSignature;
}

std::optional<std::string> find_text_path(Engine& engine, std::string_view transfer_id) {
  const auto stored_id = find_stored_transfer_id(engine, transfer_id);
  if (!stored_id) return std::nullopt;
  // The database lock stays held until the answer is built, the file read included.
  std::lock_guard guard(engine.storage.lock);
  if (!engine.storage.repository) return std::nullopt;
  auto row = engine.storage.repository->get_transfer(*stored_id);
  if (!row || !*row) return std::nullopt;
  const storage::TransferRow& transfer = **row;
  // Zero stands for a transfer that is neither text nor clipboard and so has no preview. When both
  // flags are set, the text limit applies.
  const std::uint64_t limit =
      transfer.is_text ? kTextPreviewBytes : (transfer.is_clipboard ? kClipboardPreviewBytes : 0);
  if (limit == 0 || transfer.state != TransferState::completed) return std::nullopt;
  if (transfer.total_bytes < 1 || transfer.total_bytes > limit) return std::nullopt;
  auto files = engine.storage.repository->list_transfer_files(*stored_id);
  if (!files || files->size() != 1) return std::nullopt;
  const storage::TransferFileRow& file = files->front();
  if (file.size != transfer.total_bytes || !file.expected_hash) return std::nullopt;

  std::optional<fs::path> path;
  if (transfer.direction == TransferDirection::receive) {
    // A skipped file is accepted like a completed one, because the content check further down
    // still has to find the recorded bytes in it.
    if (file.state != storage::FileState::completed && file.state != storage::FileState::skipped) return std::nullopt;
    if (!core::validate_relative_path(file.relative_path)) return std::nullopt;
    const auto root = canonical_root(transfer.destination_root);
    if (!root) return std::nullopt;
    path = canonical_sized_file(*root / file.relative_path, file.size);
    // This tests the resolved path: a linked folder below the root could otherwise lead a valid
    // relative path out of it.
    if (path && !path_within(*root, *path)) return std::nullopt;
  } else if (auto locator = absolute_locator(file.source_locator)) {
    path = canonical_sized_file(*locator, file.size);
  }
  if (!path || !stored_content_matches(*path, transfer, *file.expected_hash)) return std::nullopt;
  return utf8_path_text(*path);
}

std::optional<std::string> find_reveal_path(Engine& engine, std::string_view transfer_id) {
  const auto stored_id = find_stored_transfer_id(engine, transfer_id);
  if (!stored_id) return std::nullopt;
  // The rows are moved out of the locked block, so the file system calls below run without the
  // database lock, unlike in find_text_path.
  std::optional<storage::TransferRow> transfer;
  std::vector<storage::TransferFileRow> files;
  {
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return std::nullopt;
    auto row = engine.storage.repository->get_transfer(*stored_id);
    if (!row || !*row) return std::nullopt;
    auto listed = engine.storage.repository->list_transfer_files(*stored_id);
    if (!listed) return std::nullopt;
    transfer = std::move(**row);
    files = std::move(listed).value();
  }
  if (files.empty() || !core::validate_relative_path(files.front().relative_path)) return std::nullopt;
  const std::string& relative = files.front().relative_path;
  std::error_code error;
  if (transfer->direction == TransferDirection::receive) {
    if (transfer->state != TransferState::completed) return std::nullopt;
    const auto root = canonical_root(transfer->destination_root);
    if (!root) return std::nullopt;
    // For the root "/d" and the first file "photos/a/1.jpg" this gives "/d/photos", so a received
    // folder is revealed as a whole.
    const auto top = top_level_entry(*root / relative, relative);
    if (!top) return std::nullopt;
    fs::path resolved = fs::canonical(*top, error);
    // The result must lie below the root and not be the root itself, which the entry could resolve
    // to if it were a link.
    if (error || !path_within(*root, resolved) || resolved == *root) return std::nullopt;
    return utf8_path_text(resolved);
  }
  const auto locator = absolute_locator(files.front().source_locator);
  if (!locator) return std::nullopt;
  // A sent file has no destination root, so its own location is climbed: "/srv/photos/1.jpg" with
  // the relative path "photos/1.jpg" gives "/srv/photos".
  const auto top = top_level_entry(*locator, relative);
  if (!top) return std::nullopt;
  fs::path resolved = fs::canonical(*top, error);
  if (error) return std::nullopt;
  return utf8_path_text(resolved);
}

// The selection of the transfer's kept send request; empty without one.
std::vector<bridge::SelectedFileMetadata> retained_selection(Engine& engine, std::string_view transfer_id) {
  std::lock_guard guard(engine.retained_sends.lock);
  const auto it = engine.retained_sends.sends.find(std::string(transfer_id));
  if (it == engine.retained_sends.sends.end() || !it->second) return {};
  return to_records(it->second->request.files);
}

RetainedSelections retained_selections(Engine& engine) {
  RetainedSelections out;
  std::lock_guard guard(engine.retained_sends.lock);
  for (const auto& [id, entry] : engine.retained_sends.sends) {
    if (entry) out.emplace(id, to_records(entry->request.files));
  }
  return out;
}

// What a stored record leaves behind: files of the private folders, and part files with their root.
struct RecordLeftovers {
  std::vector<std::string> text_files;
  // Each pair holds the part file's path first and its root second, the order in which
  // delete_history_record unpacks it.
  std::vector<std::pair<std::string, std::string>> part_files;
};

}  // namespace

std::optional<StoredTransferId> find_stored_transfer_id(Engine& engine, std::string_view transfer_id) {
  std::lock_guard guard(engine.stored_transfers.lock);
  // The map is keyed by stored id, so a search by label has to walk it.
  for (const auto& [stored_id, label] : engine.stored_transfers.ids) {
    if (label == transfer_id) return stored_id;
  }
  return std::nullopt;
}

// A null engine, an unknown transfer and a failed content check all give the same code, so the
// caller cannot tell them apart.
Result<std::string, std::string> text_transfer_path(Engine* engine, std::string_view transfer_id) {
  if (engine != nullptr) {
    if (auto path = find_text_path(*engine, transfer_id)) return *path;
  }
  return fail(std::string(codes::text_preview_unavailable));
}

Result<std::string, std::string> transfer_reveal_path(Engine* engine, std::string_view transfer_id) {
  if (engine != nullptr) {
    if (auto path = find_reveal_path(*engine, transfer_id)) return *path;
  }
  return fail(std::string(codes::reveal_unavailable));
}

// False is returned only before the in-memory entries and leftover files are touched, so the
// caller can keep the record listed. A label without a stored id still succeeds, after its kept
// request, claims and control state have been cleared.
bool delete_history_record(Engine& engine, std::string_view transfer_id) {
  const auto stored_id = find_stored_transfer_id(engine, transfer_id);
  // The leftover paths have to be gathered first, because they come from the kept request and the
  // file rows that the steps below remove.
  RecordLeftovers leftovers;
  // The staged text and clipboard files of a kept send request go with its record.
  leftovers.text_files = collect_record_files(retained_selection(engine, transfer_id));
  if (stored_id) {
    // A row that is already gone is no error: the flag stays false, the database delete is left
    // out and the rest of the cleanup still runs.
    bool exists = false;
    {
      std::lock_guard guard(engine.storage.lock);
      if (!engine.storage.repository) return false;
      auto row = engine.storage.repository->get_transfer(*stored_id);
      if (!row) return false;
      if (*row) {
        exists = true;
        const storage::TransferRow& transfer = **row;
        auto files = engine.storage.repository->list_transfer_files(*stored_id);
        if (!files) return false;
        // Text and clipboard transfers give up their files in any state. Of the others, only a
        // cancelled or failed receive has part files to collect, so completed received files
        // outlive their record.
        if (transfer.is_text || transfer.is_clipboard) {
          append_row_paths(leftovers.text_files, transfer.direction, transfer.destination_root, *files);
        } else if (transfer.direction == TransferDirection::receive && transfer.destination_root &&
                   (transfer.state == TransferState::cancelled || transfer.state == TransferState::failed)) {
          leftovers.part_files = collect_part_file_paths(*transfer.destination_root, *files);
        }
      }
    }
    if (exists) {
      // This runs between two separate holds of the storage lock. The row can change in that gap,
      // so the delete's own answer is checked before anything in memory is dropped.
      remove_package_staging_for(engine, *stored_id);
      std::lock_guard guard(engine.storage.lock);
      auto deleted = engine.storage.repository->delete_finished_transfer(*stored_id);
      if (!deleted || !*deleted) return false;
    }
    {
      std::lock_guard guard(engine.stored_transfers.lock);
      engine.stored_transfers.ids.erase(*stored_id);
    }
    std::lock_guard guard(engine.restorable.lock);
    engine.restorable.transfers.erase(*stored_id);
  }
  // The kept send request goes with its record; claims are released also without one.
  release_transfer_sources(engine, std::string(transfer_id));
  core::release_native_claims(transfer_id);
  {
    std::lock_guard guard(engine.transfer_control.lock);
    if (auto it = engine.transfer_control.states.find(std::string(transfer_id)); it != engine.transfer_control.states.end()) {
      engine.transfer_control.states.erase(it);
    }
  }
  const PrivateFolders folders(engine.identity().data_dir);
  // remove_file skips paths outside the private folders, so a sent text whose source lies
  // elsewhere keeps its file. A failed removal is only logged, as the record is already gone by
  // now.
  for (const auto& path : leftovers.text_files) {
    if (folders.remove_file(path) == PrivateFolders::Removal::failed) engine_log(engine, "HISTORY text_file_remove_failed");
  }
  const auto log = engine_log_sink(engine);
  for (const auto& [path, root] : leftovers.part_files) core::remove_part_file(root, path, log);
  return true;
}

bridge::DashboardCommandResult remove_history_tasks(Dashboard& dashboard,
                                                    const std::vector<std::string>& transfer_ids) {
  bridge::DashboardSnapshot snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    remove_records_by_ids(state->transfers, transfer_ids);
    for (const auto& id : transfer_ids) state->transfer_rates.erase(id);
    // An empty list leaves the revision as it is, but watchers still get the snapshot.
    if (!transfer_ids.empty()) raise_revision(*state);
    snapshot = clone_dashboard_snapshot(*state);
  }
  for (const auto& id : transfer_ids) forget_transfer_details(dashboard, id);
  notify_dashboard_watchers(dashboard, snapshot);
  return {std::move(snapshot), std::nullopt};
}

bridge::DashboardCommandResult delete_transfer_record(Dashboard& dashboard, Engine* engine,
                                                      std::string_view transfer_id) {
  const std::string id(transfer_id);
  // The tests run from left to right and the deletion stands last because it has effects: a
  // malformed id or a transfer that is still active never reaches it.
  if (engine == nullptr || !valid_transfer_id(id) || !transfer_is_terminal(dashboard, id) ||
      !delete_history_record(*engine, id)) {
    return answer_command(dashboard, bridge::DashboardErrorCode::transferNotControllable, false);
  }
  return remove_history_tasks(dashboard, {id});
}

bridge::DashboardCommandResult clear_transfer_records(Dashboard& dashboard, Engine* engine,
                                                      bridge::TransferDirection direction) {
  if (engine == nullptr) return answer_command(dashboard, bridge::DashboardErrorCode::transferNotControllable, false);
  std::vector<std::string> finished;
  {
    auto state = lock_dashboard_state(dashboard);
    // Only the ids are gathered under the state lock; the database and file work of each deletion
    // follows after its release.
    finished = collect_history_records(state->transfers, direction);
  }
  std::vector<std::string> deleted;
  for (auto& id : finished) {
    // Only ids whose deletion succeeded are passed on, so a record that could not be deleted stays
    // on display.
    if (delete_history_record(*engine, id)) deleted.push_back(std::move(id));
  }
  return remove_history_tasks(dashboard, deleted);
}

// Returns the number of bytes freed. A failed storage read ends the call before any file is
// removed, since an incomplete protected list could cost an unfinished transfer its file.
Result<std::uint64_t, std::string> clear_private_cache(Engine* engine) {
  if (engine == nullptr) return fail(std::string(codes::cache_clear_unavailable));
  // Every item of a kept send request stays: a retry sends it again.
  std::vector<std::string> protected_paths = collect_cache_entries(retained_selections(*engine), {}, {});
  std::vector<std::string> candidates;
  {
    std::lock_guard guard(engine->storage.lock);
    if (!engine->storage.repository) return fail(std::string(codes::cache_clear_unavailable));
    auto transfers = engine->storage.repository->list_text_transfers();
    if (!transfers) return fail(std::string(codes::cache_clear_unavailable));
    for (const auto& transfer : *transfers) {
      auto files = engine->storage.repository->list_transfer_files(transfer.transfer_id);
      if (!files) return fail(std::string(codes::cache_clear_unavailable));
      append_row_paths(finished_state(transfer.state) ? candidates : protected_paths, transfer.direction,
                       transfer.destination_root, *files);
    }
  }
  const PrivateFolders folders(engine->identity().data_dir);
  const auto protected_list = collect_canonical_paths(protected_paths, {});
  const std::set<fs::path> protected_set(protected_list.begin(), protected_list.end());
  // Listed files become candidates even when no row names them, so received files left without a
  // record are cleared too.
  for (auto& listed : folders.received_entries()) candidates.push_back(std::move(listed));

  std::uint64_t freed = 0;
  std::uint64_t removed = 0;
  std::set<fs::path> handled;
  for (const auto& candidate : candidates) {
    const auto path = canonical_child_path(candidate);
    // Protection wins when a path is in both lists. The failed insert drops repeats, such as a
    // file named by a row and found again in the folder listing.
    if (!path || protected_set.contains(*path) || !handled.insert(*path).second) continue;
    std::uint64_t size = 0;
    if (folders.remove_file(*path, &size) != PrivateFolders::Removal::removed) continue;
    freed = saturating_add(freed, size);
    removed = saturating_add(removed, 1);
  }
  engine_log(*engine, "CACHE clear freed_bytes=" + std::to_string(freed) + " removed_files=" + std::to_string(removed));
  return freed;
}

// lstat looks at the last component itself, so a link is refused even if its target has the right
// size. Links in the parent folders are followed by the resolving step.
std::optional<fs::path> canonical_sized_file(const fs::path& path, std::uint64_t size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// Climbs one parent for each slash in the relative path: "/d/a/b.txt" with "a/b.txt" has one slash
// and gives "/d/a", while a plain "b.txt" leaves the full path unchanged.
std::optional<fs::path> top_level_entry(const fs::path& full, std::string_view relative) {
  const auto components = static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
  fs::path top = full;
  for (std::size_t i = 0; i < components; ++i) {
    // The parent of "/" is "/" again, so a path with too few levels is caught here instead of
    // answering with the file system root.
    if (!top.has_parent_path() || top.parent_path() == top) return std::nullopt;
    top = top.parent_path();
  }
  return top;
}

// Compares whole components, so "/data/inbox" is not within "/data/in" although the text begins
// the same. A path equal to the root counts as within. Nothing is resolved here, so both sides
// should already be canonical.
bool path_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The state outlives the call, so a character may be split between chunks: E2 82 at the end of one
// leaves m_needed at 1, and AC at the start of the next completes it. After a false result the
// stream must be given up.
bool Utf8StreamCheck::feed(ByteView chunk) {
  for (const std::uint8_t byte : chunk) {
    if (m_needed > 0) {
      if (byte < m_low || byte > m_high) return false;
      --m_needed;
      // Only the first byte after a lead byte can have a narrower range, so the full continuation
      // range is restored for the rest.
      m_low = 0x80;
      m_high = 0xBF;
      continue;
    }
    if (byte < 0x80) continue;
    // C0 and C1 are left out, because they could only begin overlong forms of ASCII characters.
    if (byte >= 0xC2 && byte <= 0xDF) {
      m_needed = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      m_needed = 2;
      // After E0 a byte below A0 would be an overlong form, and after ED a byte above 9F would
      // encode a surrogate. E0 80 80 therefore fails at its second byte.
      if (byte == 0xE0) m_low = 0xA0;
      if (byte == 0xED) m_high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      m_needed = 3;
      // After F0 a byte below 90 would be overlong, and after F4 a byte above 8F would pass
      // U+10FFFF, the last code point. Lead bytes from F5 upward fall to the final branch for the
      // same reason.
      if (byte == 0xF0) m_low = 0x90;
      if (byte == 0xF4) m_high = 0x8F;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace pelvane::ffi
