/*
 * Wraps the blocking work of a receive, on the database and the file system, into tasks a session
 * coroutine can await. Most functions pack their arguments into a closure for run_blocking, and
 * errors come back as a code failure. Closures hold copies or moved values, since the caller's
 * arguments may be gone when they run; the engine and the storage object are only referred to and
 * must outlive them. A file passes from opening its part through chunk writes and checkpoints to
 * finish_group, which syncs, renames and records it.
 */
#include "tasks.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/kill_point.hpp"
#include "pelvane/core/part_file.hpp"
#include "pelvane/receive/answers.hpp"
#include "pelvane/receive/payload.hpp"
#include "pelvane/receive/session.hpp"
#include "pelvane/receive/settings.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/session/peer_checks.hpp"

namespace pelvane::ffi::receive_tasks {
namespace {

CodeFailure failure(std::string code) { return code_failure(code); }

// One repository call under the storage lock; the storage code on failure.
template <class T, class Call>
Task<T> with_repository(Engine& engine, Call call) {
  // The lock is taken inside the body, so the awaiting coroutine does not block on it. The call
  // runs with the lock held and must not take it again.
  return run_blocking<T>(engine, [&engine, call = std::move(call)]() -> CodeResult<T> {
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return fail(code_failure("storage.open_failed"));
    auto result = call(*engine.storage.repository);
    if (!result) return fail(code_failure(result.error().code(), result.error().message));
    return std::move(result).value();
  });
}

}  // namespace

// The setting is read from disk on each call and not cached here, so a change applies from the
// next read.
Task<std::filesystem::path> read_receive_directory(Engine& engine, const std::filesystem::path& fallback) {
  return run_blocking<std::filesystem::path>(
      engine, [settings = engine.identity().data_dir / "receive-directory", fallback]() -> CodeResult<std::filesystem::path> {
        return read_receive_directory_setting(settings, fallback);
      });
}

Task<core::ConflictPolicy> read_conflict_policy(Engine& engine) {
  return run_blocking<core::ConflictPolicy>(
      engine, [settings = engine.identity().data_dir / "receive-conflict-policy"]() -> CodeResult<core::ConflictPolicy> {
        return read_conflict_policy_setting(settings);
      });
}

Task<std::optional<storage::TransferRow>> get_transfer(Engine& engine, const WireTransferId& wire_id) {
  return with_repository<std::optional<storage::TransferRow>>(
      engine, [wire_id](storage::Repository& repository) { return repository.get_transfer(wire_id); });
}

Task<std::vector<storage::AutoReceiveRuleRow>> list_auto_receive_rules(Engine& engine) {
  return with_repository<std::vector<storage::AutoReceiveRuleRow>>(
      engine, [](storage::Repository& repository) { return repository.list_auto_receive_rules(); });
}

Task<storage::StoredResume> load_transfer_by_session(Engine& engine, const WireTransferId& wire_id,
                                                      const identity::DeviceId& device, const Digest& digest,
                                                      const std::vector<storage::ResumeFile>& files) {
  return with_repository<storage::StoredResume>(
      engine, [wire_id, device, digest, files](storage::Repository& repository) {
        return repository.load_transfer_by_session(wire_id, device, digest, files);
      });
}

Task<std::uint64_t> free_space(Engine& engine, const std::filesystem::path& root, bool special,
                               bool clipboard) {
  return run_blocking<std::uint64_t>(engine, [&engine, root, special, clipboard]() -> CodeResult<std::uint64_t> {
    // A special receive gets its private folder before space is queried. If the folder cannot be
    // made or narrowed, that failure is returned and no query runs.
    if (special) {
      auto made = private_receive_root(engine.identity().data_dir, clipboard);
      if (!made) return fail(made.error());
    }
    auto free = query_free_space(engine, root);
    if (!free) return fail(failure(free.error()));
    return *free;
  });
}

Task<void> record_trust(Engine& engine, const identity::VerifiedPeer& peer, const std::string& name,
                        bool first_contact, identity::PeerDecision decision) {
  return run_blocking<void>(engine, [&engine, peer, name, first_contact, decision]() -> CodeResult<void> {
    return record_peer_trust(engine, peer, name, first_contact, decision);
  });
}

Task<void> persist_progress(Engine& engine, const WireTransferId& wire_id, storage::TransferState state,
                            const std::optional<std::string>& code) {
  return run_blocking<void>(engine, [&engine, wire_id, state, code]() -> CodeResult<void> {
    auto persisted = persist_transfer_progress(engine, wire_id, state, code);
    // Only the code of the failed write is passed on, not the rest of its error.
    if (!persisted) return fail(failure(persisted.error().code));
    return {};
  });
}

// The table is shared, not copied, and the closure keeps it alive until the rows are written. It
// must not change meanwhile, as the callback walks it with one iterator.
Task<void> record_received(Engine& engine, const identity::VerifiedPeer& peer, const std::string& name,
                           const WireTransferId& wire_id, const Digest& digest, const ReceivedOfferFacts& facts,
                           const std::filesystem::path& root, std::shared_ptr<const ReceiveFileTable> table) {
  return run_blocking<void>(engine, [&engine, peer, name, wire_id, digest, facts, root, table]() -> CodeResult<void> {
    auto next = table->begin();
    return record_received_transfer(
        engine, peer.device_id, peer.public_key, name, wire_id, digest, facts, root, table->size(),
        [&](ReceivedFileEntry& row) {
          // Each callback takes the next table entry, so it may run at most table->size() times,
          // the count passed above.
          const auto& [id, entry] = *next++;
          row.file_id = id;
          row.relative_path = entry.relative_destination;
          // The part file lies in the folder of its destination: "docs/a.txt" with part name ".p"
          // gives root/docs/.p. An entry without a part name leaves part_path unset.
          if (!entry.part_name.empty()) {
            row.part_path = root / std::filesystem::path(entry.relative_destination).parent_path() / entry.part_name;
          }
          row.size = entry.size;
          row.mtime_ms = entry.modified_ms;
          row.expected_hash = entry.expected_digest;
          row.skipped = entry.skip;
          row.overwrite = entry.overwrite;
        });
  });
}

// The removal is best effort: the body reports success whatever the removal achieved.
Task<void> remove_part_files(Engine& engine, const WireTransferId& wire_id) {
  return run_blocking<void>(engine, [&engine, wire_id]() -> CodeResult<void> {
    remove_receive_part_files(engine, wire_id);
    return {};
  });
}

// Asks the C library to hand free heap pages back to the system. That can take a while on a large
// heap, so it runs as blocking work.
Task<void> release_free_memory(Engine& engine) {
  return run_blocking<void>(engine, []() -> CodeResult<void> {
    ::malloc_trim(0);
    return {};
  });
}

// The batch and the taken names are moved into the closure and on from there, so the body can run
// only once. The storage pointer is fetched before the task starts and is null if no repository
// was open.
Task<core::PreparedBatch> prepare_batch(Engine& engine, const std::filesystem::path& root,
                                        std::vector<protocol::FileEntry> batch, core::TakenNames taken,
                                        bool special, core::ConflictPolicy policy) {
  return run_blocking<core::PreparedBatch>(
      engine, [storage = receive_storage(engine), root, batch = std::move(batch), taken = std::move(taken), special,
               policy]() mutable -> CodeResult<core::PreparedBatch> {
        // No publish adapter is registered, so the album rule never applies.
        auto out =
            core::prepare_receive_entries(root, storage, std::move(batch), std::move(taken), false, special, policy);
        if (!out) return fail(failure(out.error()));
        return std::move(out).value();
      });
}

// Gives a copy of the entry a free name; the caller's entry stays as it was. The final name comes
// first because the part path is picked from it. The taken names return with the result, so the
// caller can pass them to the next call.
Task<Renamed> rename_entry(Engine& engine, const core::PreparedReceiveEntry& entry, core::TakenNames taken) {
  return run_blocking<Renamed>(engine, [entry = core::PreparedReceiveEntry(entry), taken = std::move(taken)]() mutable -> CodeResult<Renamed> {
    auto name = core::pick_conflict_free_name(entry.receive_root, entry.relative_destination, taken);
    if (!name) return fail(failure(name.error()));
    auto part = core::pick_part_path(entry.receive_root, *name, taken);
    if (!part) return fail(failure(part.error()));
    entry.relative_destination = *name;
    entry.part_path = std::move(part).value();
    return Renamed{std::move(entry), std::move(taken)};
  });
}

Task<void> make_folders(Engine& engine, const std::filesystem::path& root,
                        const std::vector<std::string>& folders) {
  return run_blocking<void>(engine, [root, folders]() -> CodeResult<void> {
    auto out = core::prepare_destination(root, folders);
    if (!out) return fail(failure(out.error()));
    return {};
  });
}

namespace {

CodeResult<core::PartFile> open_part_now(const PartRequest& request) {
  auto part = core::open_part_task(request.mode, request.offset, request.root, request.relative, request.size,
                                   request.overwrite, request.log, request.part_name);
  if (!part) return fail(failure(part.error()));
  // The rights are set through the open handle, so they apply to this very file and not to
  // whatever bears its name. It happens before write_chunk_now writes its chunk.
  if (request.private_file && ::fchmod(part->handle.get(), 0600) != 0) {
    return fail(failure(core::file_error_code(core::FileError::from_io("chmod_part_file", errno))));
  }
  return std::move(part).value();
}

// Writes one chunk into `slot`, or first into a part file opened from `part` when there is none.
CodeResult<WriteOutcome> write_chunk_now(core::PartSlot slot, const std::optional<PartRequest>& part, Bytes bytes,
                                         std::uint64_t offset, const Digest& digest) {
  WriteOutcome out;
  if (!slot) {
    // With neither an open slot nor a request to open one there is nowhere to write, so this is an
    // error, not a skip.
    if (!part) return fail(failure("session.receiver_missing"));
    auto made = open_part_now(*part);
    if (!made) return fail(made.error());
    // The leading dot tells the two naming styles apart: ".a" is not flagged, "a.part" is.
    out.legacy_part = !made->part_name.starts_with('.');
    // The new slot serves this write and also goes back through `opened`, so the caller can use it
    // for the chunks that follow. If the write fails, no slot is returned.
    out.opened = slot = core::make_part_slot(std::move(made).value());
  }
  auto written = core::write_received_chunk(std::move(bytes), slot, offset, digest);
  if (!written) return fail(failure(written.error()));
  out.appended = written->outcome == core::ChunkWriteOutcome::Appended;
  // The chunk's buffer goes back to the caller, which can use it again instead of allocating one.
  out.buffer = std::move(written->buffer);
  return out;
}

}  // namespace

Task<core::PartFile> open_part(Engine& engine, const PartRequest& request) {
  return run_blocking<core::PartFile>(engine, [request]() -> CodeResult<core::PartFile> { return open_part_now(request); });
}

// Returns the body without running it. The chunk is moved out of the caller's variable at once,
// and copies of the function share the one buffer, so it may be called only once: a second call
// would find the buffer already moved away.
std::function<CodeResult<WriteOutcome>()> write_chunk_body(Bytes& chunk, const core::PartSlot& slot,
                                                           std::uint64_t offset, const Digest& digest,
                                                           std::optional<PartRequest> part) {
  // The buffer travels in a shared holder: the function object must stay copyable.
  auto buffer = std::make_shared<Bytes>(std::move(chunk));
  return [buffer, slot, offset, digest, part = std::move(part)]() -> CodeResult<WriteOutcome> {
    return write_chunk_now(slot, part, std::move(*buffer), offset, digest);
  };
}

// Takes the items from the caller at once, even if the body never runs. The storage pointer is
// dereferenced without a test, so it must not be null.
std::function<CodeResult<core::CheckpointResult>()> checkpoint_body(std::vector<core::CheckpointItem>& items,
                                                                    core::SharedStorage* storage,
                                                                    const WireTransferId& wire_id) {
  auto held = std::make_shared<std::vector<core::CheckpointItem>>(std::move(items));
  return [held, storage, wire_id]() -> CodeResult<core::CheckpointResult> {
    auto result = core::checkpoint_part(*held, *storage, wire_id);
    if (!result) return fail(failure(result.error()));
    return std::move(result).value();
  };
}

// Commits a group of files in stages: write, sync data, rename, sync folders, record. A failure of
// one member shortens the group: the members before it are still committed, and `failure` says why
// it stopped. A failed checkpoint, folder sync or record fails the whole task instead. The
// caller's request is emptied at the call, not when the task is awaited.
Task<GroupFinished> finish_group(Engine& engine, GroupRequest& request_in) {
  GroupRequest request = std::move(request_in);
  return run_blocking<GroupFinished>(engine, [request = std::move(request),
                                             log = engine_log_sink(engine)]() mutable -> CodeResult<GroupFinished> {
    using Clock = std::chrono::steady_clock;
    GroupFinished out;
    // Files outside the group are checkpointed first, so a failure there ends the task before any
    // member is touched.
    if (!request.others.empty()) {
      auto stored = core::checkpoint_part(request.others, *request.storage, request.wire_id);
      if (!stored) return fail(failure(stored.error()));
      out.others = std::move(stored).value();
    }
    const auto started = Clock::now();
    // Every file's bytes first, their write-back started: the syncs that follow overlap.
    std::vector<GroupMemberFinished> written;
    for (auto& member : request.members) {
      GroupMemberFinished finished;
      if (member.whole) {
        // This member's bytes came with the request and it has no part file yet; the empty slot
        // makes write_chunk_now open one.
        auto chunk = write_chunk_now({}, member.whole->part, std::move(member.whole->bytes), member.whole->offset,
                                     member.whole->digest);
        if (!chunk) {
          // If the third of five members fails here, `written` holds two. Those two go on through
          // the later stages, and the last two are not tried.
          out.failure = chunk.error();
          break;
        }
        member.slot = std::move(chunk->opened);
        finished.appended = chunk->appended;
        finished.buffer = std::move(chunk->buffer);
      }
      core::start_part_writeback(member.slot);
      written.push_back(std::move(finished));
    }
    for (std::size_t i = 0; i < written.size(); ++i) {
      // The data must be on disk before the rename. Otherwise a crash could leave a final name on
      // a file whose content never arrived.
      if (auto synced = core::sync_part_data(request.members[i].slot, log); !synced) {
        out.failure = failure(synced.error());
        // Drops this member and those after it, so only synced files are renamed. The failure set
        // here replaces one from the write loop, because this member comes earlier: `failure`
        // belongs to the first member that was not committed.
        written.resize(i);
        break;
      }
    }
    std::vector<core::detail::UniqueFd> folders;
    std::vector<core::Publication> publications;
    for (std::size_t i = 0; i < written.size(); ++i) {
      auto& member = request.members[i];
      auto renamed = core::rename_received_file(member.slot, member.digest, log);
      if (!renamed) {
        out.failure = failure(renamed.error());
        break;
      }
      GroupMemberFinished finished = std::move(written[i]);
      std::filesystem::path final_path = request.root / member.relative;
      if (renamed->landed_elsewhere) {
        // The planned name belongs to another owner's file: what was written is the other path.
        final_path = *renamed->landed_elsewhere;
        finished.renamed = renamed_relative_path(member.relative, final_path.filename().string());
        if (finished.renamed) {
          log.log_throttled("RECV commit_renamed", "RECV commit_renamed reason=occupied_by_other_owner");
        }
      }
      // The folder handle is kept open, so all folders can be synced together after the loop.
      folders.push_back(std::move(renamed->renamed.folder));
      publications.push_back({final_path, finished.renamed, member.file_id, member.digest, member.last});
      // Moved only now, because the publication above still needed its renamed path.
      out.members.push_back(std::move(finished));
    }
    core::kill_point("group_renamed");
    // A rename survives a crash only once its folder is synced. This comes before the record, so
    // storage does not list a file whose new name could still be lost.
    if (auto synced = core::sync_renamed_folders(folders, log); !synced) return fail(failure(synced.error()));
    // Covers the writes, syncs and renames of the members, but not the checkpoint of the other
    // files.
    out.commit_time = Clock::now() - started;
    const auto publish_started = Clock::now();
    // Empty when the first member already failed or the group had none; the result then carries no
    // finished members, and any failure is in `failure`.
    if (!publications.empty()) {
      // This user interface registers no publish adapter: files stay where they were committed.
      if (!request.special) log.log_throttled("RECV publish no_adapter", "RECV publish result=no_adapter");
      auto published =
          core::publish_received_files(publications, *request.storage, request.wire_id, request.special, log);
      if (!published) return fail(failure(published.error()));
    }
    core::kill_point("group_recorded");
    out.publish_time = Clock::now() - publish_started;
    return out;
  });
}

}  // namespace pelvane::ffi::receive_tasks
