/*
 * Writes transfers and their peers to the engine's database and keeps a transfer's recorded state
 * and counters current. A new transfer goes in through one template that stores the peer's device
 * row and then the transfer; callers pass ready rows or received entries, which are turned into
 * rows here. A progress update finds the transfer's label by wire id, reads the live counters
 * under that label and then writes the state. A completed or cancelled state also removes the
 * transfer's package staging folders. The label map and the repository have separate locks, taken
 * here one after the other.
 */
#include "pelvane/session/persistence.hpp"

#include <set>

#include "pelvane/base/clock.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/package_staging.hpp"
#include "pelvane/core/relative_path.hpp"

namespace pelvane::ffi {
namespace {

constexpr std::string_view kPersistenceStage = "persistence";

CodeFailure storage_failure(const storage::StorageError& error) {
  return code_failure(error.code(), error.message);
}

}  // namespace

// Both callbacks hold a plain reference, so the sink must not outlive the engine;
// remove_package_staging_for uses it only within its own call.
core::LogSink engine_log_sink(Engine& engine) {
  core::LogSink sink;
  sink.line = [&engine](std::string_view line) { engine_log(engine, line); };
  sink.throttled = [&engine](std::string_view key, std::string_view line) { engine_log_throttled(engine, key, line); };
  return sink;
}

// Holds the engine weakly, so a long-lived log callback does not keep it alive. Lines that arrive
// after the engine is gone are dropped, and lock() keeps it in place for the length of one call.
SpawnLog engine_spawn_log(const std::shared_ptr<Engine>& engine) {
  return [weak = std::weak_ptr<Engine>(engine)](std::string_view line) {
    if (auto held = weak.lock()) engine_log(*held, line);
  };
}

// Returns a copy, so the label stays valid after the lock is released.
std::optional<std::string> stored_transfer_label(Engine& engine, const WireTransferId& wire_id) {
  std::lock_guard guard(engine.stored_transfers.lock);
  auto it = engine.stored_transfers.ids.find(wire_id);
  if (it == engine.stored_transfers.ids.end()) return std::nullopt;
  return it->second;
}

// The map is keyed by wire id, so the reverse lookup walks it under the lock; if two entries carry
// the same label, the first one met is returned.
std::optional<WireTransferId> stored_transfer_of(Engine& engine, std::string_view transfer_id) {
  std::lock_guard guard(engine.stored_transfers.lock);
  for (const auto& [wire_id, label] : engine.stored_transfers.ids) {
    if (label == transfer_id) return wire_id;
  }
  return std::nullopt;
}

// An existing label for the same wire id is replaced.
void remember_stored_transfer(Engine& engine, const WireTransferId& wire_id, std::string transfer_id) {
  std::lock_guard guard(engine.stored_transfers.lock);
  engine.stored_transfers.ids[wire_id] = std::move(transfer_id);
}

namespace {

// The peer's devices row (verified, unless it holds a block), then the transfer through
// `insert`, under one hold of the lock: no other write lands between the device and the
// transfer that needs it.
template <class Insert>
CodeResult<void> persist_with_device(Engine& engine, const storage::Id32& peer_device_id,
                                     const storage::Id32& peer_public_key, const std::string& peer_name,
                                     Insert insert) {
  storage::DeviceRow device;
  device.device_id = peer_device_id;
  device.display_name = peer_name;
  device.public_key = peer_public_key;
  device.trust_state = storage::TrustState::verified;
  device.last_seen_at = now_unix_ms();
  device.last_addresses = "[]";
  device.capabilities = "[]";
  // The hold starts before the trust state is read, so a block written under this lock cannot land
  // between that read and the upsert and be overwritten.
  std::lock_guard guard(engine.storage.lock);
  if (!engine.storage.repository) return fail(code_failure("storage.open_failed", "no database"));
  // A transfer accepted before its peer was blocked does not undo the block.
  if (auto stored = engine.storage.repository->get_device(peer_device_id);
      stored && *stored && (*stored)->trust_state == storage::TrustState::blocked) {
    device.trust_state = storage::TrustState::blocked;
  }
  if (auto upserted = engine.storage.repository->upsert_device(device); !upserted) {
    return fail(storage_failure(upserted.error()));
  }
  // Runs with the storage lock held, which is why the callback is handed the repository instead of
  // fetching it. If it fails, the device row written above is not taken back here.
  if (auto inserted = insert(*engine.storage.repository); !inserted) return fail(storage_failure(inserted.error()));
  return {};
}

storage::TransferFileRow received_row(const ReceivedFileEntry& entry) {
  storage::TransferFileRow row;
  row.file_id = entry.file_id;
  row.relative_path = entry.relative_path;
  // Without a part path the row's temp_path stays unset.
  if (entry.part_path) row.temp_path = core::stored_path_text(*entry.part_path);
  row.size = entry.size;
  row.mtime_ms = entry.mtime_ms;
  row.expected_hash = entry.expected_hash;
  // A received file starts in one of two states: skipped if the entry says so, otherwise
  // transferring, even before its first byte.
  row.state = entry.skipped ? storage::FileState::skipped : storage::FileState::transferring;
  row.replace_existing = entry.overwrite;
  return row;
}

storage::NewTransfer received_transfer(const storage::Id32& peer_device_id, const std::string& peer_name,
                                       const WireTransferId& wire_id, const Digest& manifest_digest,
                                       const ReceivedOfferFacts& offer, const std::filesystem::path& receive_root) {
  storage::NewTransfer transfer;
  transfer.transfer_id = wire_id;
  // The wire id fills both columns, so the row's transfer and session ids are equal for a received
  // transfer.
  transfer.session_id = wire_id;
  transfer.direction = storage::TransferDirection::receive;
  transfer.peer_device_id = peer_device_id;
  transfer.peer_device_name = peer_name;
  transfer.state = storage::TransferState::transferring;
  transfer.manifest_hash = manifest_digest;
  transfer.total_bytes = offer.total_bytes;
  transfer.destination_root = core::receive_root_text(receive_root);
  transfer.created_at = now_unix_ms();
  transfer.is_text = offer.is_text;
  transfer.text_preview = offer.text_preview;
  transfer.is_clipboard = offer.is_clipboard;
  transfer.send_type = offer.send_type;
  return transfer;
}

}  // namespace

CodeResult<void> persist_new_transfer(Engine& engine, const storage::Id32& peer_device_id,
                                      const storage::Id32& peer_public_key, const std::string& peer_name,
                                      const storage::NewTransfer& transfer,
                                      const std::vector<storage::TransferFileRow>& files) {
  // Capturing by reference holds because persist_with_device calls the callback before it returns
  // and does not keep it.
  return persist_with_device(engine, peer_device_id, peer_public_key, peer_name,
                             [&](storage::Repository& repository) { return repository.insert_transfer(transfer, files); });
}

// Builds all rows in memory, in entry order, before the storage lock is taken.
CodeResult<void> record_received_transfer(Engine& engine, const storage::Id32& peer_device_id,
                                          const storage::Id32& peer_public_key, const std::string& peer_name,
                                          const WireTransferId& wire_id, const Digest& manifest_digest,
                                          const ReceivedOfferFacts& offer, const std::filesystem::path& receive_root,
                                          const std::vector<ReceivedFileEntry>& entries) {
  std::vector<storage::TransferFileRow> files;
  files.reserve(entries.size());
  for (const auto& entry : entries) files.push_back(received_row(entry));
  return persist_new_transfer(engine, peer_device_id, peer_public_key, peer_name,
                              received_transfer(peer_device_id, peer_name, wire_id, manifest_digest, offer, receive_root),
                              files);
}

// Pulls the entries from `next` one at a time, so a large offer needs no vector of `count` entries
// here. Apart from texts, `next` runs inside the insert with the storage lock held, so it should
// be quick and must not call back into functions that take that lock.
CodeResult<void> record_received_transfer(Engine& engine, const storage::Id32& peer_device_id,
                                          const storage::Id32& peer_public_key, const std::string& peer_name,
                                          const WireTransferId& wire_id, const Digest& manifest_digest,
                                          const ReceivedOfferFacts& offer, const std::filesystem::path& receive_root,
                                          std::size_t count, const std::function<void(ReceivedFileEntry&)>& next) {
  if (offer.is_text) {
    // A text's rules need its one file at once.
    std::vector<ReceivedFileEntry> entries(count);
    // Here `next` runs before the lock is taken, unlike in the streaming path below.
    for (auto& entry : entries) next(entry);
    return record_received_transfer(engine, peer_device_id, peer_public_key, peer_name, wire_id, manifest_digest,
                                    offer, receive_root, entries);
  }
  const auto transfer = received_transfer(peer_device_id, peer_name, wire_id, manifest_digest, offer, receive_root);
  ReceivedFileEntry entry;
  return persist_with_device(engine, peer_device_id, peer_public_key, peer_name, [&](storage::Repository& repository) {
    return repository.insert_transfer(transfer, count, [&](storage::TransferFileRow& row) {
      // One entry is reused for all rows, so it is reset first. If file 1 set a part path and
      // `next` left it unset for file 2, row 2 would otherwise get file 1's temp path.
      entry = ReceivedFileEntry{};
      next(entry);
      row = received_row(entry);
    });
  });
}

Result<void, EngineFailure> persist_transfer_progress(Engine& engine, const WireTransferId& wire_id,
                                                      storage::TransferState state,
                                                      const std::optional<std::string>& error_code) {
  // Stays empty when the transfer has no remembered label or no live counters; the state is still
  // written then, just without new counters.
  std::optional<storage::TransferProgress> progress;
  if (auto label = stored_transfer_label(engine, wire_id)) {
    if (auto counters = engine.events().transfer_counters(*label)) {
      progress = storage::TransferProgress{counters->reported_bytes, counters->elapsed_ms, counters->moved_bytes,
                                           counters->skipped_count};
    }
  }
  {
    // The counters are read before this lock is taken, and the block ends before the staging
    // cleanup, which takes the same lock itself.
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return fail(engine_failure(kPersistenceStage, "storage.open_failed"));
    auto applied = engine.storage.repository->apply_transfer_progress(wire_id, state, error_code, now_unix_ms(), progress);
    if (!applied) return fail(engine_failure(kPersistenceStage, applied.error().code()));
  }
  // Reached only after the state was written. Other states, such as transferring, leave the staged
  // sources on disk, and so does a failed write, which has already returned above.
  if (state == storage::TransferState::completed || state == storage::TransferState::cancelled) {
    remove_package_staging_for(engine, wire_id);
  }
  return {};
}

// Cleanup reports nothing to its caller: a missing database or a failed query simply ends it.
void remove_package_staging_for(Engine& engine, const WireTransferId& wire_id) {
  // Only sources under a staging root are read: a send of many files does not load every row.
  std::vector<Bytes> locators;
  {
    // The locators are moved out under the lock and the folders are removed after it is released,
    // so file system work does not hold up other storage users.
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return;
    auto listed = engine.storage.repository->transfer_sources_containing(wire_id, core::kStagingRootName);
    if (!listed) return;
    locators = std::move(listed).value();
  }
  // Sources staged in the same folder collapse to one entry: three files with one parent lead to a
  // single removal.
  std::set<std::filesystem::path> folders;
  for (const auto& locator : locators) {
    const std::string text(locator.begin(), locator.end());
    // Locators are raw bytes; those that are not valid UTF-8 are passed over instead of being read
    // as a path.
    if (!core::is_valid_utf8(text)) continue;
    const std::filesystem::path parent = std::filesystem::path(text).parent_path();
    // A bare name such as "a.txt" has no parent and so names no folder.
    if (parent.empty()) continue;
    // The query only narrows the rows by the staging root's name. This check against the engine's
    // data directory decides which folders are removed.
    if (auto folder = core::canonical_staging_folder(engine.identity().data_dir, parent)) folders.insert(*folder);
  }
  const core::LogSink log = engine_log_sink(engine);
  for (const auto& folder : folders) core::remove_package_staging(engine.identity().data_dir, folder, log);
}

}  // namespace pelvane::ffi
