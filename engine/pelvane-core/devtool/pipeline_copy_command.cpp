// pelvane-devtool pipeline-copy: sends SOURCE through the whole file pipeline into ROOT in
// one process (manifest, source reader, part files, checkpoints in DIR/pelvane.sqlite3,
// commit), and resumes an interrupted copy from its stored checkpoints.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>

#include "command.hpp"
#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/core/checkpoint.hpp"
#include "pelvane/core/codes.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/resume_plan.hpp"
#include "pelvane/core/source_reader.hpp"
#include "selection_args.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelvane;
using storage::Id16;

constexpr std::string_view kUsage =
    "pipeline-copy [--policy ask|rename|overwrite|skip] [--stop-after-chunks N] --data DIR SOURCE ROOT";

// Hashes the tag and both paths and keeps the first 16 bytes, so the same pair of paths gives the
// same id in every run; that is how a later run finds an interrupted transfer. The zero bytes mark
// the borders: source "/a" with root "b/c" cannot hash like "/ab" with "/c", since a path holds no
// zero byte.
Id16 derived_id(std::string_view tag, const std::string& source, const std::string& root) {
  std::string text = std::string(tag) + '\0' + source + '\0' + root;
  Digest digest = blake3(as_bytes(text));
  Id16 id{};
  std::copy(digest.begin(), digest.begin() + 16, id.begin());
  return id;
}

// State carried from file to file within one run. storage, transfer_id and root must be set before
// the first copy_file, and storage is borrowed, not owned. The chunk counter is not reset between
// files, so the stop limit applies to the whole copy.
struct CopyRun {
  core::SharedStorage* storage = nullptr;
  Id16 transfer_id{};
  fs::path root;
  std::uint64_t stop_after = 0;  // 0: run to the end
  std::uint64_t chunks = 0;
  // Counts only chunks reported as Appended in this run, not bytes an earlier run left in the part
  // file.
  std::uint64_t bytes_written = 0;
  core::LogSink log;

  // Streams one file into its part file, checkpointing every chunk, then commits it.
  // `part_name`: the part file name recorded for the file.
  Result<void, std::string> copy_file(const core::ManifestItem& item, const std::string& relative, bool overwrite,
                                      const std::string& part_name,
                                      std::optional<std::vector<core::ByteRange>> missing) {
    // Three cases: no range list means a new part file from 0; an empty list means nothing is
    // missing, so the file opens at its full size and goes on to the final check; otherwise
    // writing starts at the first gap. With size 100 and one missing range 60 to 100, the offset
    // is 60.
    std::uint64_t offset = 0;
    if (missing) offset = missing->empty() ? item.size : missing->front().start;
    auto opened = core::open_part_task(missing ? core::PartOpenMode::Resume : core::PartOpenMode::Create, offset,
                                       root, relative, item.size, overwrite, log, part_name);
    if (!opened) return fail(opened.error());
    core::PartSlot slot = core::make_part_slot(std::move(opened).value());
    std::optional<std::string> failure;
    std::optional<Digest> finished;
    // Called for each source event. It returns false only after a failed write or checkpoint,
    // whose code is then already in failure.
    auto sink = [&](core::SourceEvent event) -> bool {
      switch (event.kind) {
        case core::SourceEvent::Kind::Failed:
          if (!failure) failure = event.code;  // a write failure that closed the channel comes first
          return true;
        case core::SourceEvent::Kind::Finished:
          finished = event.digest;
          return true;
        case core::SourceEvent::Kind::Chunk: break;
      }
      // Taken now because the next statement moves the bytes away, and both the byte count and the
      // checkpoint range need the length.
      std::uint64_t length = event.bytes.size();
      auto written = core::write_received_chunk(std::move(event.bytes), slot, event.offset, event.digest);
      if (!written) {
        failure = written.error();
        return false;
      }
      if (written->outcome == core::ChunkWriteOutcome::Appended) bytes_written += length;
      // The range is end exclusive, and the generation is the chunk's position in the file counted
      // from 1: offset 0 gives 1, offset 2 * kChunkSize gives 3. It depends on the offset alone,
      // so a resumed run continues the numbering instead of starting over.
      core::CheckpointItem checkpoint{{{event.offset, event.offset + length}}, item.file_id,
                                      event.offset / core::kChunkSize + 1, slot};
      // Must follow the write: checkpoint_part syncs the part file before storing the range, so a
      // stored range stands for bytes already on disk. Each chunk is a batch of its own, which
      // means an interruption loses at most the chunk in progress.
      auto stored = core::checkpoint_part({checkpoint}, *storage, transfer_id);
      if (!stored) {
        failure = stored.error();
        return false;
      }
      // Counted after the checkpoint, so with a limit of 3 exactly three chunks of this run are
      // stored when it stops. Without a limit the counter does not move.
      if (stop_after != 0 && ++chunks == stop_after) {
        // Stops as a crash would: no commit, no clean-up, the part file and checkpoints stay.
        std::cout << "stopped chunks=" << chunks << "\nbytes_written " << bytes_written << std::endl;
        // _exit runs no destructors and flushes no stdio buffers, so output has to be flushed by
        // hand first.
        std::fflush(nullptr);
        ::_exit(0);
      }
      return true;
    };
    Result<void, std::string> streamed = missing ? core::stream_source_ranges_task(item, *missing, sink)
                                                 : core::stream_source_task(item, sink);
    // Looked at before streamed, so that the code of the failed write or checkpoint is reported
    // rather than the stream's own error for having been stopped.
    if (failure) return fail(*failure);
    if (!streamed) return fail(streamed.error());
    // The digest of what was read must equal the hash taken at the scan. A source edited in
    // between, a stream without a Finished event or an item without a hash all stop here, before
    // the part file is committed.
    if (!finished || !item.content_hash || *finished != *item.content_hash) {
      return fail(std::string(core::codes::kFileSourceChanged));
    }
    auto committed = core::commit_received_file(slot, *item.content_hash, log);
    if (!committed) return fail(committed.error());
    // An empty value in the commit result means the planned destination was used; a path in it
    // replaces that destination.
    fs::path final_path = committed->value_or(root / relative);
    std::optional<std::string> renamed;
    // Kept relative to the canonical root with forward slashes; it stays unset when the planned
    // name was kept.
    if (committed->has_value()) renamed = fs::relative(final_path, fs::canonical(root)).generic_string();
    // Follows the commit, so the stored state does not announce a file that has not yet reached
    // its final place.
    auto published = core::publish_received_file(final_path, renamed, *storage, transfer_id, item.file_id,
                                                 *item.content_hash, false, false, log);
    if (!published) return fail(published.error());
    std::cout << "committed " << item.relative_path << " -> " << final_path.native() << "\n";
    return {};
  }
};

// Ends the run without changing the transfer's stored state, unlike fail_transfer below, so a
// transfer that could not be read now can still be resumed later.
int refuse(std::string_view code) {
  std::cout << code << "\n";
  return 1;
}

// Looks up the transfer derived from the two paths. An unfinished one resumes from its stored
// rows; otherwise the source is scanned, the destination prepared and the rows inserted. Both ways
// send their files through copy_file and end by marking the transfer completed.
int run_pipeline_copy(const devtool::Args& args) {
  core::ConflictPolicy policy = core::ConflictPolicy::Rename;
  std::uint64_t stop_after = 0;
  std::optional<fs::path> data;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--policy" && i + 1 < args.size()) {
      auto parsed = core::devtool_support::parse_conflict_policy(args[++i]);
      if (!parsed) return devtool::usage_error(kUsage);
      policy = *parsed;
    } else if (args[i] == "--stop-after-chunks" && i + 1 < args.size()) {
      try {
        stop_after = std::stoull(args[++i]);
      } catch (...) {
        return devtool::usage_error(kUsage);
      }
      // Zero means "run to the end" in CopyRun, so it is refused as a limit.
      if (stop_after == 0) return devtool::usage_error(kUsage);
    } else if (args[i] == "--data" && i + 1 < args.size()) {
      data = fs::path(args[++i]);
    } else if (args[i].starts_with("--")) {
      return devtool::usage_error(kUsage);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (!data || positional.size() != 2) return devtool::usage_error(kUsage);
  std::error_code ec;
  // Both paths feed the derived ids, so they are made absolute to give the same transfer from
  // another working directory. Dots are not resolved: "./a" and "a" count as different sources.
  fs::path source_abs = fs::absolute(positional[0], ec);
  fs::path root = fs::absolute(positional[1], ec);
  fs::create_directories(*data, ec);
  ::chmod(data->c_str(), 0700);
  auto opened = storage::open_repository((*data / storage::kDatabaseFileName).native());
  if (!opened) return refuse(opened.error().code());
  storage::Repository repository = std::move(opened).value();
  core::SharedStorage shared(repository);

  CopyRun run;
  run.storage = &shared;
  run.root = root;
  run.stop_after = stop_after;
  run.transfer_id = derived_id("pelvane-devtool pipeline-copy transfer", source_abs.native(), root.native());
  run.log.line = [](std::string_view line) { std::cerr << line << "\n"; };

  auto existing = repository.get_transfer(run.transfer_id);
  if (!existing) return refuse(existing.error().code());
  if (existing->has_value()) {
    auto state = (*existing)->state;
    // The id depends only on the paths, so an ended transfer has to give it up before a new one
    // can use it. A failed copy therefore starts again from the scan, while one cut off by
    // --stop-after-chunks reaches no final state here and is resumed.
    if (state == storage::TransferState::completed || state == storage::TransferState::failed ||
        state == storage::TransferState::cancelled) {
      (void)repository.delete_finished_transfer(run.transfer_id);
      existing->reset();
    }
  }

  // For errors once the transfer is stored: marking it failed makes the next run start afresh
  // instead of resuming.
  auto fail_transfer = [&](const std::string& code) {
    (void)repository.set_transfer_state(run.transfer_id, storage::TransferState::failed, code, core::storage_now_ms());
    std::cout << code << "\nbytes_written " << run.bytes_written << "\n";
    return 1;
  };

  if (existing->has_value()) {
    // Resume: the sender's items come from the stored rows, the missing ranges from the journal.
    const storage::TransferRow& transfer = **existing;
    // The source is not scanned again and --policy has no effect here: destination names, part
    // names and the overwrite choice were settled in the rows by the first run.
    auto rows = repository.list_transfer_files(run.transfer_id);
    if (!rows) return refuse(rows.error().code());
    std::vector<core::ManifestItem> items;
    protocol::ResumeMap map;
    map.transfer_session_id.assign(transfer.session_id.begin(), transfer.session_id.end());
    map.manifest_digest.assign(transfer.manifest_hash.begin(), transfer.manifest_hash.end());
    for (const auto& row : *rows) {
      core::ManifestItem item;
      item.file_id = row.file_id;
      item.relative_path = row.relative_path;
      item.size = row.size;
      item.modified_ms = row.mtime_ms;
      item.content_hash = row.expected_hash;
      if (row.source_locator) {
        item.source = core::ManifestSource::from_locator(std::string(row.source_locator->begin(), row.source_locator->end()));
      }
      items.push_back(std::move(item));
      auto ranges = repository.load_file_ranges(run.transfer_id, row.file_id);
      if (!ranges) return refuse(ranges.error().code());
      protocol::ResumeFileMap file;
      file.file_id.assign(row.file_id.begin(), row.file_id.end());
      file.size = row.size;
      for (const auto& r : *ranges) file.verified_ranges.push_back({r.start_offset, r.end_offset, r.checkpoint_generation});
      map.files.push_back(std::move(file));
    }
    // The loop below pairs plan entry i with row i, so items must be built in row order, without
    // leaving out finished files.
    auto plan = core::apply_resume_map(transfer.session_id, transfer.manifest_hash, items, std::move(map));
    if (!plan) return fail_transfer(plan.error());
    for (std::size_t i = 0; i < plan->size(); ++i) {
      const auto& row = (*rows)[i];
      // Finished and skipped files stay in the plan to keep the indexes aligned, but are not
      // opened again.
      if (row.state == storage::FileState::completed || row.state == storage::FileState::skipped) continue;
      // An empty name tells open_part_for_resume that none was recorded: offset 0 then starts
      // afresh, and a later offset fails.
      std::string part_name = row.temp_path ? fs::path(*row.temp_path).filename().native() : std::string();
      auto copied = run.copy_file(*(*plan)[i].item, row.relative_path, row.replace_existing, part_name,
                                  (*plan)[i].missing);
      if (!copied) return fail_transfer(copied.error());
    }
  } else {
    core::SelectedEntry selected = core::devtool_support::select_path(positional[0]);
    // select_path keeps the path as typed; the absolute one stays usable when a resume starts in
    // another directory.
    selected.locator = source_abs.native();
    auto scanned = core::scan_manifest({selected}, core::LinkPolicy::Skip, *data, std::nullopt, [] { return false; });
    if (!scanned) return refuse(scanned.error().code);
    const auto& items = scanned->items;
    Digest manifest_digest = core::compute_manifest_digest(items);
    std::vector<protocol::FileEntry> entries;
    std::uint64_t total = 0;
    for (const auto& item : items) {
      protocol::FileEntry entry;
      entry.file_id.assign(item.file_id.begin(), item.file_id.end());
      entry.relative_path = item.relative_path;
      entry.size = item.size;
      entry.modified_time_ms = item.modified_ms;
      entry.type = item.is_directory ? protocol::EntryType::directory : protocol::EntryType::file;
      if (item.content_hash) entry.content_hash = Bytes(item.content_hash->begin(), item.content_hash->end());
      if (!item.is_directory) total += item.size;
      entries.push_back(std::move(entry));
    }
    // Every path of the manifest is taken before any is prepared, so that a rename or a part
    // file never lands on another entry of the same copy.
    core::TakenNames taken;
    for (const auto& entry : entries) {
      // Names are compared in lower case, so "A.txt" and "a.txt" in the same manifest refuse the
      // whole copy before anything is prepared.
      if (!taken.insert(core::lower_case_full(entry.relative_path)).second) {
        return refuse(core::codes::kManifestCaseCollision);
      }
    }
    auto prepared = core::prepare_receive_entries(root, &shared, entries, std::move(taken), false, false, policy);
    if (!prepared) return refuse(prepared.error());
    for (const auto& entry : prepared->entries) {
      // There is nobody to ask in this command, so the first conflict ends the run before a
      // transfer is inserted, and the next run begins with a new scan.
      if (entry.conflict) {
        std::cout << "conflict " << entry.relative_destination << " kind=" << entry.conflict_kind << "\n";
        return 1;
      }
    }
    if (auto made = core::prepare_destination(root, prepared->folders); !made) return refuse(made.error());

    storage::DeviceRow peer;
    // Both ends run in this process, so a made-up peer fills the sender's place. Its id is the
    // hash of a fixed text, and repeated runs update one device row instead of adding more.
    peer.device_id = blake3(as_bytes("pelvane-devtool pipeline-copy peer"));
    peer.display_name = "pipeline-copy";
    peer.public_key = peer.device_id;
    (void)repository.upsert_device(peer);
    storage::NewTransfer transfer;
    transfer.transfer_id = run.transfer_id;
    transfer.session_id = derived_id("pelvane-devtool pipeline-copy session", source_abs.native(), root.native());
    transfer.direction = storage::TransferDirection::receive;
    transfer.peer_device_id = peer.device_id;
    transfer.peer_device_name = peer.display_name;
    transfer.state = storage::TransferState::transferring;
    transfer.manifest_hash = manifest_digest;
    transfer.total_bytes = total;
    transfer.destination_root = core::receive_root_text(root);
    transfer.created_at = core::storage_now_ms();
    // Points into the scanned items, which must stay unchanged while the map is used. Prepared
    // entries are matched by file id, not by position, and at() throws for an id the manifest
    // lacks.
    std::map<core::FileId, const core::ManifestItem*> by_id;
    for (const auto& item : items) by_id[item.file_id] = &item;
    std::vector<storage::TransferFileRow> rows;
    for (const auto& entry : prepared->entries) {
      const core::ManifestItem& item = *by_id.at(entry.file_id);
      storage::TransferFileRow row;
      row.file_id = entry.file_id;
      // The destination name after any rename, which may differ from the manifest's path; a resume
      // works from this one.
      row.relative_path = entry.relative_destination;
      row.source_locator = Bytes(item.source->text.begin(), item.source->text.end());
      row.temp_path = core::stored_path_text(entry.part_path);
      row.size = item.size;
      row.mtime_ms = item.modified_ms;
      row.expected_hash = item.content_hash;
      row.state = entry.skip ? storage::FileState::skipped : storage::FileState::pending;
      row.replace_existing = entry.overwrite;
      rows.push_back(std::move(row));
    }
    // All rows go in before the first chunk is copied, so an interruption at any later point finds
    // the part names and hashes it needs to resume.
    if (auto inserted = repository.insert_transfer(transfer, rows); !inserted) return refuse(inserted.error().code());
    for (const auto& entry : prepared->entries) {
      const core::ManifestItem& item = *by_id.at(entry.file_id);
      if (entry.skip) {
        std::cout << "skipped " << item.relative_path << "\n";
        continue;
      }
      auto copied =
          run.copy_file(item, entry.relative_destination, entry.overwrite, entry.part_path.filename().native(),
                        std::nullopt);
      if (!copied) return fail_transfer(copied.error());
    }
  }
  (void)repository.set_transfer_state(run.transfer_id, storage::TransferState::completed, std::nullopt,
                                      core::storage_now_ms());
  // Reached only when no file failed. After a resume the figure covers this run alone: if the
  // first run wrote 3 chunks of 10, the second reports the bytes of the other 7.
  std::cout << "bytes_written " << run.bytes_written << "\n";
  return 0;
}

const bool registered = devtool::register_command(
    {"pipeline-copy", kUsage, "copy SOURCE into ROOT through manifest, part files, checkpoints and commit",
     run_pipeline_copy});

}  // namespace
