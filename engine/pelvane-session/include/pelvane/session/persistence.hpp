#pragma once
// The sessions never write the database directly: these hooks store a new transfer, a state
// change with its progress counters, and clean the package staging of a finished send. Each
// takes the storage lock for its repository calls and blocks for them: call from the
// blocking pool (run_blocking) or a bridge worker.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelvane/base/bytes.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/core/file_error.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Engine;

using WireTransferId = std::array<std::uint8_t, 16>;

// The engine's log as a pipeline sink (throttled lines included); the engine outlives its use.
core::LogSink engine_log_sink(Engine& engine);
// The engine's log for the failure line of detached work; nothing once the engine is gone.
SpawnLog engine_spawn_log(const std::shared_ptr<Engine>& engine);

// The dashboard id of a wire transfer id, when this run knows it.
std::optional<std::string> stored_transfer_label(Engine& engine, const WireTransferId& wire_id);
// The first wire transfer id (in key order) whose dashboard id is transfer_id.
std::optional<WireTransferId> stored_transfer_of(Engine& engine, std::string_view transfer_id);
void remember_stored_transfer(Engine& engine, const WireTransferId& wire_id, std::string transfer_id);

// The peer's devices row (verified, seen now, addresses and capabilities "[]"), then the
// transfer with its files in one transaction. Failure: the storage code.
CodeResult<void> persist_new_transfer(Engine& engine, const storage::Id32& peer_device_id,
                                      const storage::Id32& peer_public_key, const std::string& peer_name,
                                      const storage::NewTransfer& transfer,
                                      const std::vector<storage::TransferFileRow>& files);

// One received entry as the manifest stage settled it.
struct ReceivedFileEntry {
  WireTransferId file_id{};
  std::string relative_path;
  std::optional<std::filesystem::path> part_path;  // the part file chosen for it (recorded)
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<Digest> expected_hash;
  bool skipped = false;    // the user's decision skipped it
  bool overwrite = false;  // the user's decision replaces the existing file
};

// What the offer says of a received transfer.
struct ReceivedOfferFacts {
  std::optional<std::string> text_preview;
  std::uint64_t total_bytes = 0;
  bool is_text = false;
  bool is_clipboard = false;
  std::optional<std::uint8_t> send_type;
};

// The transfer row (state transferring, session id = transfer id, destination root as text)
// and one file row per entry, through persist_new_transfer.
CodeResult<void> record_received_transfer(Engine& engine, const storage::Id32& peer_device_id,
                                          const storage::Id32& peer_public_key, const std::string& peer_name,
                                          const WireTransferId& wire_id, const Digest& manifest_digest,
                                          const ReceivedOfferFacts& offer, const std::filesystem::path& receive_root,
                                          const std::vector<ReceivedFileEntry>& entries);
// The same with `count` entries made one at a time by `next`: a large manifest is not held
// again as rows.
CodeResult<void> record_received_transfer(Engine& engine, const storage::Id32& peer_device_id,
                                          const storage::Id32& peer_public_key, const std::string& peer_name,
                                          const WireTransferId& wire_id, const Digest& manifest_digest,
                                          const ReceivedOfferFacts& offer, const std::filesystem::path& receive_root,
                                          std::size_t count, const std::function<void(ReceivedFileEntry&)>& next);

// Stores a state change with the dashboard task's counters (when this run knows the task).
// Completed or cancelled also removes the transfer's package staging. Failure: stage
// "persistence" with the storage code.
Result<void, EngineFailure> persist_transfer_progress(Engine& engine, const WireTransferId& wire_id,
                                                      storage::TransferState state,
                                                      const std::optional<std::string>& error_code);

// Removes the staging folders under "outgoing-packages" that the transfer's sources lie in.
// Never fails; the removal logs its own failures.
void remove_package_staging_for(Engine& engine, const WireTransferId& wire_id);

}  // namespace pelvane::ffi
