/*
 * Takes parked offer and conflict replies out of the engine's waiter maps and removes the part
 * files of cancelled receives. A reply leaves its map when it is taken, so a second take under the
 * same key finds nothing. The clean-up goes from recovery outcomes to stored rows, then to
 * candidate paths, and asks the database whether a destination is in use before it removes
 * anything. No lock is held while files are touched.
 */
#include "pelvane/receive/answers.hpp"

#include <algorithm>

#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/relative_path.hpp"

namespace pelvane::ffi {
namespace {

// A dangling link counts as present, since the link itself is looked at; a path whose status
// cannot be read counts as absent.
bool exists_unfollowed(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

std::shared_ptr<OfferReply> take_offer_waiter(Engine& engine, std::string_view transfer_id) {
  auto& tables = receive_tables(engine);
  return take_waiter(tables.offer_waiters_lock, tables.offer_waiters, transfer_id);
}

// A reply already parked under this id stays: try_emplace then changes nothing, whereas
// ParkedReply's constructor replaces the entry.
void park_offer_waiter(Engine& engine, const std::string& transfer_id, std::shared_ptr<OfferReply> reply) {
  auto& tables = receive_tables(engine);
  std::lock_guard guard(tables.offer_waiters_lock);
  tables.offer_waiters.try_emplace(transfer_id, std::move(reply));
}

std::vector<std::pair<std::string, std::shared_ptr<OfferReply>>> take_offer_waiters_of(
    Engine& engine, const identity::DeviceId& device_id) {
  auto& tables = receive_tables(engine);
  std::vector<std::pair<std::string, std::shared_ptr<OfferReply>>> taken;
  std::lock_guard guard(tables.offer_waiters_lock);
  for (auto it = tables.offer_waiters.begin(); it != tables.offer_waiters.end();) {
    if (it->second->sender.device_id == device_id) {
      // The key is copied before the erase destroys it. With its entry gone, a ParkedReply that
      // ends later does not withdraw the prompt.
      taken.emplace_back(it->first, std::move(it->second));
      it = tables.offer_waiters.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::shared_ptr<ConflictReply> take_conflict_waiter(Engine& engine, std::string_view conflict_id) {
  auto& tables = receive_tables(engine);
  return take_waiter(tables.conflict_waiters_lock, tables.conflict_waiters, conflict_id);
}

// Gives up to three candidates per file, each with its root, and only for cancelled or failed file
// receives with a stored root. The candidates need not exist.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> stored_part_candidates(
    const storage::TransferRow& transfer, const std::vector<storage::TransferFileRow>& files) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> out;
  const bool settled = transfer.state == storage::TransferState::cancelled ||
                       transfer.state == storage::TransferState::failed;
  if (transfer.direction != storage::TransferDirection::receive || transfer.is_text || transfer.is_clipboard ||
      !settled || !transfer.destination_root) {
    return out;
  }
  const std::filesystem::path root(*transfer.destination_root);
  for (const auto& file : files) {
    if (file.temp_path) out.emplace_back(root, std::filesystem::path(*file.temp_path));
    if (!core::validate_relative_path(file.relative_path)) continue;
    const auto destination = root / file.relative_path;
    if (auto hidden = core::hidden_part_path(destination)) out.emplace_back(root, *hidden);
    if (auto older = core::part_path(destination)) out.emplace_back(root, *older);
  }
  return out;
}

// Works on copies of the rows, so the storage lock is free during the file work. A missing
// database or row, or a failed query, ends it quietly.
void remove_receive_part_files(Engine& engine, const WireTransferId& wire_id) {
  std::optional<storage::TransferRow> transfer;
  std::vector<storage::TransferFileRow> files;
  {
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return;
    auto row = engine.storage.repository->get_transfer(wire_id);
    auto listed = engine.storage.repository->list_transfer_files(wire_id);
    if (!row || !*row || !listed) return;
    transfer = std::move(**row);
    files = std::move(*listed);
  }
  const auto sink = engine_log_sink(engine);
  for (const auto& file : files) {
    const std::vector<storage::TransferFileRow> one{file};
    const auto candidates = stored_part_candidates(*transfer, one);
    // An empty list also makes none_of true. A transfer without a root therefore never gets past
    // this test, and destination_root can be dereferenced below.
    if (std::none_of(candidates.begin(), candidates.end(), [](const auto& c) { return exists_unfollowed(c.second); })) {
      continue;
    }
    // The same name may belong to a later receive into the same folder that waits to resume.
    bool in_use = true;
    {
      std::lock_guard guard(engine.storage.lock);
      auto used = engine.storage.repository->destination_in_use(*transfer->destination_root, file.relative_path);
      // A failed query counts as in use: the part files then stay.
      in_use = !used || *used;
    }
    if (in_use) continue;
    for (const auto& [root, candidate] : candidates) core::remove_part_file(root.string(), candidate, sink);
  }
}

void remove_cancelled_receive_part_files(Engine& engine, const std::vector<core::RecoveryEntry>& outcomes) {
  for (const auto& outcome : outcomes) {
    const auto& row = outcome.transfer;
    // A receive that failed with any code but the peer's cancel keeps its part files here.
    const bool cancelled = row.state == storage::TransferState::cancelled ||
                           (row.state == storage::TransferState::failed &&
                            row.error_code == std::optional<std::string>(codes::transfer_peer_cancelled));
    if (row.direction == storage::TransferDirection::receive && cancelled) {
      remove_receive_part_files(engine, row.transfer_id);
    }
  }
}

}  // namespace pelvane::ffi
