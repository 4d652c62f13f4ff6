#pragma once
// The receiving side's blocking work, each step a plain function that builds its body and
// returns the awaitable of run_blocking. Coroutines of this area never build the bodies
// themselves: GCC 12 destroys a lambda made inside a co_await expression of a coroutine twice.
// Arguments are copied before the function returns.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/core/checkpoint.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/part_file.hpp"
#include "pelvane/identity/proof.hpp"
#include "pelvane/identity/trust_store.hpp"
#include "pelvane/receive/payload.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Engine;

namespace receive_tasks {

template <class T>
using Task = asio::awaitable<CodeResult<T>>;

Task<std::filesystem::path> read_receive_directory(Engine& engine, const std::filesystem::path& fallback);
Task<core::ConflictPolicy> read_conflict_policy(Engine& engine);
Task<std::optional<storage::TransferRow>> get_transfer(Engine& engine, const WireTransferId& wire_id);
Task<std::vector<storage::AutoReceiveRuleRow>> list_auto_receive_rules(Engine& engine);
Task<storage::StoredResume> load_transfer_by_session(Engine& engine, const WireTransferId& wire_id,
                                                      const identity::DeviceId& device, const Digest& digest,
                                                      const std::vector<storage::ResumeFile>& files);
// Makes the owner-only root of a text or clipboard offer first.
Task<std::uint64_t> free_space(Engine& engine, const std::filesystem::path& root, bool special,
                               bool clipboard);
Task<void> record_trust(Engine& engine, const identity::VerifiedPeer& peer, const std::string& name,
                        bool first_contact, identity::PeerDecision decision);
// The failure code is the EngineFailure's (stage "persistence").
Task<void> persist_progress(Engine& engine, const WireTransferId& wire_id, storage::TransferState state,
                            const std::optional<std::string>& code);
// One row per table entry, each made when it is stored: the table travels to the blocking
// thread (shared, untouched meanwhile) and is not copied.
Task<void> record_received(Engine& engine, const identity::VerifiedPeer& peer, const std::string& name,
                           const WireTransferId& wire_id, const Digest& digest, const ReceivedOfferFacts& facts,
                           const std::filesystem::path& root, std::shared_ptr<const ReceiveFileTable> table);
// The part files a receive that ended by a cancel left (remove_receive_part_files).
Task<void> remove_part_files(Engine& engine, const WireTransferId& wire_id);
// Hands freed heap pages back to the system after a large manifest was dropped; manifests this
// large leave enough freed heap behind to be worth it.
Task<void> release_free_memory(Engine& engine);
inline constexpr std::uint64_t kLargeManifestEntries = 4096;

Task<core::PreparedBatch> prepare_batch(Engine& engine, const std::filesystem::path& root,
                                        std::vector<protocol::FileEntry> batch, core::TakenNames taken,
                                        bool special, core::ConflictPolicy policy);
struct Renamed {
  core::PreparedReceiveEntry entry;
  core::TakenNames taken;
};
// A conflict-free name and a part file for it.
Task<Renamed> rename_entry(Engine& engine, const core::PreparedReceiveEntry& entry, core::TakenNames taken);
Task<void> make_folders(Engine& engine, const std::filesystem::path& root,
                        const std::vector<std::string>& folders);

struct PartRequest {
  std::filesystem::path root;
  std::string relative;
  std::uint64_t size = 0;
  bool overwrite = false;
  core::PartOpenMode mode = core::PartOpenMode::Create;
  std::uint64_t offset = 0;
  std::string part_name;
  bool private_file = false;  // owner-only (texts and clipboard images)
  core::LogSink log;          // the engine's log
};
Task<core::PartFile> open_part(Engine& engine, const PartRequest& request);

struct WriteOutcome {
  bool appended = false;
  Bytes buffer;
  core::PartSlot opened;  // the part file the task opened, when it had none
  bool legacy_part = false;  // that part file had a name of the older kind (no leading dot)
};
// Bodies of the two tasks that run beside the payload's reads (the chunk is taken). Without a
// slot the write task opens the part file first (`part`).
std::function<CodeResult<WriteOutcome>()> write_chunk_body(Bytes& chunk, const core::PartSlot& slot,
                                                           std::uint64_t offset, const Digest& digest,
                                                           std::optional<PartRequest> part = std::nullopt);
std::function<CodeResult<core::CheckpointResult>()> checkpoint_body(std::vector<core::CheckpointItem>& items,
                                                                    core::SharedStorage* storage,
                                                                    const WireTransferId& wire_id);
// A file that came in one chunk, its part file not opened yet: opened and written by the task
// that commits it.
struct WholeChunk {
  PartRequest part;
  Bytes bytes;
  std::uint64_t offset = 0;
  Digest digest{};
};
// A group of committed files finished together: the checkpoint of other files' waiting chunks,
// then every file's whole chunk written and every file's write-back started, every part file
// synced, then per file (in commit order) its digest checked and its rename; then every touched
// folder synced once and every completion with its last ranges stored in one transaction. A
// file that fails stops the group: the files before it are still synced and recorded (one
// entry of `members` each) and its code is returned in `failure`.
struct GroupMember {
  core::PartSlot slot;  // empty when `whole` is given
  Digest digest{};
  std::string relative;
  core::FileId file_id{};
  core::LastRanges last;
  std::shared_ptr<WholeChunk> whole;
};
struct GroupRequest {
  std::filesystem::path root;
  core::SharedStorage* storage = nullptr;
  WireTransferId wire_id{};
  bool special = false;
  std::vector<core::CheckpointItem> others;
  std::vector<GroupMember> members;
};
struct GroupMemberFinished {
  std::optional<std::string> renamed;
  bool appended = false;
  Bytes buffer;
};
struct GroupFinished {
  core::CheckpointResult others;
  std::vector<GroupMemberFinished> members;  // one per recorded member, in order
  std::optional<CodeFailure> failure;
  std::chrono::nanoseconds commit_time{0};
  std::chrono::nanoseconds publish_time{0};
};
// `request` is taken (moved from). A failure of the others' checkpoint fails the task.
Task<GroupFinished> finish_group(Engine& engine, GroupRequest& request);

}  // namespace receive_tasks
}  // namespace pelvane::ffi
