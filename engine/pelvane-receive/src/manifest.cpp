/*
 * Receives the manifest of an accepted transfer and turns it into the file table that the payload
 * stage works from. The entries are read and checked against the offer, then their ids and paths
 * are checked as a whole, and only then are destinations prepared and conflicts put to the user.
 * The table is stored, skipped files are announced if a receive plan is wanted, and the payload
 * starts once no pause holds it. A failing step ends the receive with its stage name and code. The
 * set of taken names is moved into each preparation task and back, so these tasks must run one
 * after another.
 */
#include "pelvane/receive/manifest.hpp"

#include <unordered_set>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/protocol/validation.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/payload.hpp"
#include "tasks.hpp"

namespace pelvane::ffi {
namespace {

using core::FileId;
using Stage = Result<void, EngineFailure>;

constexpr std::string_view kManifestReceive = "manifest_receive";
constexpr std::string_view kDestinationPreparation = "destination_preparation";

Failure<EngineFailure> stage_failure(std::string_view stage, std::string_view code) {
  return fail(engine_failure(stage, code));
}

// Has no length check of its own, and a longer input would write past the fixed-size id. Callers
// run it only after the 16-byte check in hash_manifest_entry or check_entries.
FileId to_file_id(const Bytes& bytes) {
  FileId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// A path without a slash is returned whole: "a/b.txt" and "b.txt" both give "b.txt".
std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A: the manifest as sent, checked against the offer and its digest.
asio::awaitable<Result<std::vector<protocol::FileEntry>, std::string>> read_manifest(ManifestContext& context) {
  using Out = Result<std::vector<protocol::FileEntry>, std::string>;
  const auto& offer = context.offer;
  auto begin_envelope = co_await read_envelope(context.connection, context.state);
  if (!begin_envelope) co_return Out(fail(begin_envelope.error().code));
  // A sender that withdrew its offer while it was being accepted sends its cancel here.
  if (std::holds_alternative<protocol::ErrorDetail>(begin_envelope->payload)) {
    co_return Out(fail(check_peer_response(begin_envelope->payload)));
  }
  const auto* begin = std::get_if<protocol::ManifestBegin>(&begin_envelope->payload);
  if (!begin) co_return Out(fail(std::string("session.expected_manifest_begin")));
  if (begin->entry_count != offer.file_count) co_return Out(fail(std::string("manifest.count_mismatch")));
  // With the lengths checked first, a wrong length is reported as an invalid digest and not as a
  // mismatch. The std::equal further down also relies on 32 announced bytes.
  if (offer.manifest_digest.size() != 32 || begin->manifest_digest.size() != 32) {
    co_return Out(fail(std::string("protocol.invalid_digest")));
  }
  if (offer.manifest_digest != begin->manifest_digest) co_return Out(fail(std::string("manifest.digest_mismatch")));
  const std::uint64_t count = begin->entry_count;
  // Zero gets the same code as a count above the limit. Later calls of front() rely on at least
  // one entry, and the bound comes before reserve, so the announced count cannot ask for unlimited
  // memory.
  if (count < 1 || count > core::kMaxManifestEntries) co_return Out(fail(std::string("manifest.too_many_entries")));
  const Bytes announced = begin->manifest_digest;

  std::vector<protocol::FileEntry> entries;
  entries.reserve(count);
  // Entries are hashed in the order they arrive, so the same entries in another order give another
  // digest.
  Blake3Hasher hasher = start_manifest_digest();
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto envelope = co_await read_envelope(context.connection, context.state);
    if (!envelope) co_return Out(fail(envelope.error().code));
    auto* message = std::get_if<protocol::ManifestEntry>(&envelope->payload);
    if (!message) co_return Out(fail(std::string("session.expected_manifest_entry")));
    if (!message->entry) co_return Out(fail(std::string("manifest.missing_entry")));
    // Has to come before the entry is moved away at the end of the loop. It also refuses ids that
    // are not 16 bytes long, which the later to_file_id calls depend on.
    if (auto hashed = hash_manifest_entry(hasher, *message->entry); !hashed) co_return Out(fail(hashed.error().code));
    if (message->entry->type != protocol::EntryType::directory) {
      // Directories add nothing to the total. A sum that passes 64 bits is refused here, as a
      // wrapped one could come out equal to the offered size.
      if (message->entry->size > protocol::kTransferPayloadLimit || __builtin_add_overflow(total, message->entry->size, &total)) {
        co_return Out(fail(std::string("transfer.offer_too_large")));
      }
    }
    entries.push_back(std::move(*message->entry));
  }
  auto end_envelope = co_await read_envelope(context.connection, context.state);
  if (!end_envelope) co_return Out(fail(end_envelope.error().code));
  const auto* end = std::get_if<protocol::ManifestEnd>(&end_envelope->payload);
  if (!end) co_return Out(fail(std::string("session.expected_manifest_end")));
  if (end->entry_count != offer.file_count) co_return Out(fail(std::string("manifest.count_mismatch")));
  if (end->manifest_digest.size() != 32) co_return Out(fail(std::string("protocol.invalid_digest")));
  if (end->manifest_digest != announced) co_return Out(fail(std::string("manifest.digest_mismatch")));
  // The announced digest already equals the offer's, so this comparison ties the entries that
  // arrived to the offer that was accepted.
  const Digest computed = hasher.finalize();
  if (!std::equal(computed.begin(), computed.end(), announced.begin())) {
    co_return Out(fail(std::string("manifest.digest_mismatch")));
  }
  // The offer states a name and a total of its own, so both are derived again from the entries:
  // the name from the first one, the total from all that are not directories.
  if (expected_primary_file_name(entries) != offer.primary_file_name) {
    co_return Out(fail(std::string("manifest.primary_file_name_mismatch")));
  }
  if (total != offer.total_size) co_return Out(fail(std::string("manifest.total_size_mismatch")));
  co_return Out(std::move(entries));
}

// A text or clipboard offer must bring exactly one file, from 1 byte up to its limit; a folder, an
// empty file or a second entry is refused. With both flags set, the text limit and code apply.
std::optional<std::string> check_special_manifest(const protocol::TransferOffer& offer,
                                                  const std::vector<protocol::FileEntry>& entries) {
  if (!offer.is_text && !offer.is_clipboard) return std::nullopt;
  const std::uint64_t limit = offer.is_text ? protocol::kTextLimit : protocol::kClipboardImageLimit;
  const bool fits = entries.size() == 1 && entries[0].type == protocol::EntryType::file && entries[0].size >= 1 &&
                    entries[0].size <= limit;
  if (fits) return std::nullopt;
  return std::string(offer.is_text ? "text.invalid_manifest" : "clipboard.invalid_manifest");
}

// C.1: ids and paths of the whole manifest, before anything on disk is looked at.
std::optional<std::string> check_entries(const std::vector<protocol::FileEntry>& entries, core::TakenNames& taken) {
  std::set<FileId> ids;
  for (const auto& entry : entries) {
    if (entry.file_id.size() != 16) return std::string("manifest.invalid_file_id");
    if (!core::validate_relative_path(entry.relative_path)) return std::string("file.unsafe_path");
    // "Docs/A.txt" and "docs/a.TXT" both become "docs/a.txt", so the second is refused. The caller
    // keeps the filled set and hands it on to the preparation.
    if (!taken.insert(core::lower_case_full(entry.relative_path)).second) return std::string("manifest.case_collision");
    // The file table is keyed by id, so a repeated id would replace the earlier file there.
    if (!ids.insert(to_file_id(entry.file_id)).second) return std::string("manifest.case_collision");
  }
  return std::nullopt;
}

// D: one conflict before the user; the pending request and its reply go when the wait ends.
asio::awaitable<Result<void, std::string>> conflict_decision_wait(ManifestContext& context,
                                                                  core::PreparedReceiveEntry& entry,
                                                                  core::TakenNames& taken,
                                                                  transport::SteadyTime budget_end) {
  using Out = Result<void, std::string>;
  auto& tables = receive_tables(context.engine);
  auto& events = context.engine.events();
  const std::string id = next_receive_label(context.engine, "conflict");
  auto reply = std::make_shared<ConflictReply>();
  // Parked before the conflict is announced, so that even an immediate answer finds its reply.
  ParkedReply<ConflictReply> parked(tables.conflict_waiters_lock, tables.conflict_waiters, id, reply,
                                    [&events](const std::string& key) { events.conflict_withdrawn(key); });
  ConflictInfo conflict;
  conflict.conflict_id = id;
  conflict.transfer_id = context.transfer_id;
  conflict.relative_path = entry.display_path;
  conflict.conflict_kind = static_cast<std::int32_t>(entry.conflict_kind);
  events.conflict_waiting(conflict);
  const auto wait_end = transport::deadline_after(transport::Duration::from_secs(kConflictWait.count()));
  // The earlier end wins: with 20 seconds of budget left, a longer wait for this conflict is cut
  // to 20 seconds. If its own deadline cannot be computed, the budget alone decides.
  const auto deadline = wait_end ? std::min(*wait_end, budget_end) : budget_end;
  auto answer = co_await reply->receive(deadline);
  // No choice is assumed for the user: one unanswered conflict ends the whole receive.
  if (!answer) co_return Out(fail(std::string("file.conflict_decision_timeout")));
  switch (*answer) {
    case ConflictChoice::overwrite: entry.overwrite = true; break;
    case ConflictChoice::skip: entry.skip = true; break;
    case ConflictChoice::rename: {
      // The taken names go with the task and must be put back before another entry or batch uses
      // them. After a failure they stay lost, but then the receive ends too.
      auto renamed = co_await receive_tasks::rename_entry(context.engine, entry, std::move(taken));
      if (!renamed) co_return Out(fail(renamed.error().code));
      entry = std::move(renamed->entry);
      taken = std::move(renamed->taken);
      break;
    }
  }
  co_return Out();
}

ReceiveFileEntry table_entry(core::PreparedReceiveEntry&& prepared) {
  ReceiveFileEntry entry;
  entry.relative_destination = std::move(prepared.relative_destination);
  entry.size = prepared.size;
  entry.modified_ms = prepared.modified_ms;
  entry.expected_digest = prepared.expected_digest;
  // Only the file name of the part path is kept, not its folder.
  entry.part_name = prepared.part_path.filename().string();
  entry.overwrite = prepared.overwrite;
  entry.skip = prepared.skip;
  return entry;
}

struct PreparedTable {
  ReceiveFileTable table;
  std::vector<std::string> folders;  // in manifest order
};

// C: destinations prepared in batches of 64, conflicts asked in manifest order, folders made.
// Each batch is moved out of the manifest as it goes, so the entries are held in one form.
asio::awaitable<Result<PreparedTable, std::string>> prepare_destinations(
    ManifestContext& context, std::vector<protocol::FileEntry>& entries, core::TakenNames taken, bool special,
    transport::SteadyTime budget_end) {
  using Out = Result<PreparedTable, std::string>;
  PreparedTable out;
  out.table.reserve(entries.size());
  for (std::size_t start = 0; start < entries.size(); start += kPreparationBatch) {
    const auto first = entries.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), start + kPreparationBatch));
    // 150 entries go as batches of 64, 64 and 22. The moved-from elements stay in the vector, so
    // its size and the loop bounds hold.
    std::vector<protocol::FileEntry> batch(std::make_move_iterator(first), std::make_move_iterator(last));
    auto prepared =
        co_await receive_tasks::prepare_batch(context.engine, context.root, std::move(batch), std::move(taken), special,
                                              context.policy);
    if (!prepared) co_return Out(fail(prepared.error().code));
    // Must be back before the loop over the prepared entries, since a rename answer passes the set
    // on again.
    taken = std::move(prepared->taken);
    for (auto& folder : prepared->folders) out.folders.push_back(std::move(folder));
    for (auto& entry : prepared->entries) {
      if (entry.conflict) {
        if (auto decided = co_await conflict_decision_wait(context, entry, taken, budget_end); !decided) {
          co_return Out(fail(decided.error()));
        }
      }
      // Copied before the entry is given away, so the key does not depend on the order in which
      // the call's arguments are evaluated.
      const FileId id = entry.file_id;
      out.table.insert_or_assign(id, table_entry(std::move(entry)));
    }
  }
  // Reached only when every batch is prepared and every conflict is answered; a conflict that
  // times out returns before this.
  auto made = co_await receive_tasks::make_folders(context.engine, context.root, out.folders);
  if (!made) co_return Out(fail(made.error().code));
  co_return Out(std::move(out));
}

// The details rows in manifest order: a file's path is lent by its table entry while the
// tracker is built and handed back after, so no second copy of the manifest's paths is made.
void build_details(ManifestContext& context, const std::vector<FileId>& manifest_ids,
                   std::vector<std::string>& folders, ReceiveFileTable& table) {
  std::vector<TransferDetailRow> rows;
  // One pointer per row, null for a folder, so the same index fits both lists. The table must not
  // lose entries until the paths are handed back.
  std::vector<ReceiveFileEntry*> lenders;
  rows.reserve(manifest_ids.size());
  lenders.reserve(manifest_ids.size());
  std::size_t next_folder = 0;
  for (const auto& id : manifest_ids) {
    TransferDetailRow row;
    auto found = table.find(id);
    if (found == table.end()) {
      // Every entry without a table entry is a folder, in the order the folder list has them.
      if (next_folder >= folders.size()) continue;
      // For a folder, a file and another folder, the first and third rows take folders[0] and
      // folders[1]. This works only while the folder list is in manifest order.
      row.path = std::move(folders[next_folder++]);
      row.is_directory = true;
      lenders.push_back(nullptr);
    } else {
      row.path = std::move(found->second.relative_destination);
      row.size = found->second.size;
      row.file_id = found->first;
      // A skip that was announced to the sender starts as done with its full size; any other file
      // starts at 0.
      row.progress = found->second.skip_announced ? found->second.size : 0;
      row.done = found->second.skip_announced;
      lenders.push_back(&found->second);
    }
    rows.push_back(std::move(row));
  }
  // The rows must still hold their paths after this call, because the loop below moves them back
  // into the table.
  context.tracker = build_detail_tracker(context.transfer_id, context.header, rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (lenders[i]) lenders[i]->relative_destination = std::move(rows[i].path);
  }
  context.engine.events().details_changed(*context.tracker, context.engine.clock().now(), DetailPublish::now);
}

}  // namespace

Blake3Hasher start_manifest_digest() {
  Blake3Hasher hasher;
  core::start_manifest_digest(hasher);
  return hasher;
}

// Both lengths are checked before anything is hashed, so a refused entry leaves the hasher as it
// was. The view of the content hash points into the entry and is needed only for this call.
CodeResult<void> hash_manifest_entry(Blake3Hasher& hasher, const protocol::FileEntry& entry) {
  if (entry.file_id.size() != 16) return fail(code_failure("manifest.invalid_file_id"));
  if (entry.content_hash && entry.content_hash->size() != 32) return fail(code_failure("protocol.invalid_digest"));
  std::optional<ByteView> hash;
  if (entry.content_hash) hash = ByteView(*entry.content_hash);
  core::hash_manifest_fields(hasher, entry.file_id, entry.relative_path, entry.size, hash);
  return {};
}

// A first entry "photos/a.jpg" gives "a.jpg"; an empty list gives an empty name.
std::string expected_primary_file_name(const std::vector<protocol::FileEntry>& entries) {
  return entries.empty() ? std::string() : last_component(entries.front().relative_path);
}

// Counts distinct first path components: "photos/a.jpg", "photos/b.jpg" and "notes.txt" give 2.
// The set holds views into the entries, so the paths are not copied.
std::uint64_t top_level_item_count(const std::vector<protocol::FileEntry>& entries) {
  std::unordered_set<std::string_view> names;
  for (const auto& entry : entries) {
    const std::string_view path = entry.relative_path;
    names.insert(path.substr(0, path.find('/')));
  }
  return names.size();
}

// Content kinds 0 and 1 report the file count; for any other kind 12 files still count as 1 item.
std::uint64_t offered_item_count(std::uint64_t file_count, std::uint8_t content_kind) {
  return content_kind == 0 || content_kind == 1 ? file_count : 1;
}

// One bit per manifest entry, lowest bit first, set for a skipped file that is not empty. Folders,
// which have no table entry, and skipped empty files keep 0. With 10 entries the map has 2 bytes,
// and entry 9 is bit 1 of byte 1.
Bytes build_skipped_bitmap(const std::vector<FileId>& manifest_ids, ReceiveFileTable& table) {
  Bytes bitmap((manifest_ids.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < manifest_ids.size(); ++i) {
    auto found = table.find(manifest_ids[i]);
    if (found == table.end() || !found->second.skip || found->second.size == 0) continue;
    bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    // build_details reads this mark to show the file as done, so the bitmap has to be built before
    // the details rows.
    found->second.skip_announced = true;
  }
  return bitmap;
}

namespace {

asio::awaitable<Stage> receive_manifest_stages(ManifestContext& context) {
  auto entries = co_await read_manifest(context);
  if (!entries) co_return stage_failure(kManifestReceive, entries.error());
  // The budget starts once the manifest is read, and its one end time serves all conflicts,
  // however many there are. If it cannot be computed, only the limit of each single conflict
  // remains.
  const auto budget = transport::deadline_after(transport::Duration::from_secs(kConflictBudget.count()));
  const transport::SteadyTime budget_end = budget ? *budget : transport::SteadyTime::max();
  if (auto refused = check_special_manifest(context.offer, *entries)) co_return stage_failure(kManifestReceive, *refused);
  const bool special = context.offer.is_text || context.offer.is_clipboard;
  auto& events = context.engine.events();
  // front() is valid because read_manifest refuses a count of 0. The names, the item count and the
  // ids are taken now, since prepare_destinations moves the entries away.
  events.transfer_path(context.transfer_id, last_component(entries->front().relative_path));
  events.transfer_item_count(context.transfer_id, top_level_item_count(*entries));
  std::vector<FileId> manifest_ids;
  manifest_ids.reserve(entries->size());
  for (const auto& entry : *entries) manifest_ids.push_back(to_file_id(entry.file_id));

  core::TakenNames taken;
  if (auto refused = check_entries(*entries, taken)) co_return stage_failure(kDestinationPreparation, *refused);
  auto prepared = co_await prepare_destinations(context, *entries, std::move(taken), special, budget_end);
  std::vector<protocol::FileEntry>().swap(*entries);  // moved into the table batch by batch
  if (!prepared) co_return stage_failure(kDestinationPreparation, prepared.error());

  Digest manifest_digest{};
  std::copy(context.offer.manifest_digest.begin(), context.offer.manifest_digest.end(), manifest_digest.begin());
  ReceivedOfferFacts facts;
  facts.text_preview = context.preview;
  facts.total_bytes = context.offer.total_size;
  facts.is_text = context.offer.is_text;
  facts.is_clipboard = context.offer.is_clipboard;
  facts.send_type = context.send_type;
  // Shared ownership gives the task the table without a copy. It is moved out again after the
  // wait, before the result is looked at.
  auto shared_table = std::make_shared<ReceiveFileTable>(std::move(prepared->table));
  auto stored = co_await receive_tasks::record_received(context.engine, context.peer, context.peer_name,
                                                       context.wire_id, manifest_digest, facts, context.root,
                                                       shared_table);
  ReceiveFileTable table = std::move(*shared_table);
  shared_table.reset();
  if (!stored) co_return stage_failure("persistence", stored.error().code);

  std::uint64_t skipped = 0;
  // Leaves out empty files just as build_skipped_bitmap does, so this count equals the number of
  // bits set in a plan.
  for (const auto& [id, entry] : table) skipped += entry.skip && entry.size != 0 ? 1 : 0;
  if (skipped > 0) events.transfer_skipped(context.transfer_id, skipped);
  if (context.receive_plan) {
    protocol::ReceivePlan plan;
    plan.manifest_digest = context.offer.manifest_digest;
    plan.entry_count = manifest_ids.size();
    plan.skipped_entries = build_skipped_bitmap(manifest_ids, table);
    auto sent = co_await send_envelope(context.connection, context.state,
                                       next_envelope(context.ids, std::move(plan), protocol::MessageType::receive_plan));
    if (!sent) co_return stage_failure("receive_plan", sent.error().code);
  }
  // Text and clipboard receives get no details rows, so build_details sets no tracker for them.
  if (!special) build_details(context, manifest_ids, prepared->folders, table);
  // Swapping with an empty vector frees the memory, which clear() would keep, so the lists are not
  // held during the payload stage.
  std::vector<FileId>().swap(manifest_ids);
  std::vector<std::string>().swap(prepared->folders);

  if (auto waited = co_await wait_while_paused(context.engine, context.transfer_id); !waited) {
    // A failed wait is stored as cancelled without an error code. The result of storing it is
    // ignored, so the control failure is returned either way.
    const std::optional<std::string> no_code;
    (void)co_await receive_tasks::persist_progress(context.engine, context.wire_id, storage::TransferState::cancelled,
                                                   no_code);
    co_return stage_failure("control", waited.error().code);
  }
  events.transfer_phase(context.transfer_id, TransferPhase::transferring, 0, std::nullopt);
  // The payload stage gets a pointer to the tracker inside the context, or null without one, so
  // the context must outlive that stage.
  PayloadContext payload{context.connection, context.state, context.ids, context.engine, context.transfer_id,
                         context.wire_id, context.root, context.tracker ? &*context.tracker : nullptr, 0,
                         context.offer.total_size, special};
  auto received = co_await run_payload_stage(std::move(payload), std::move(table));
  if (!received) co_return stage_failure("payload_receive", received.error().code);
  co_return Stage();
}

}  // namespace

// The context is taken by reference and gets its tracker here, so the caller must keep it alive
// until the awaited receive has ended.
asio::awaitable<Stage> receive_manifest(ManifestContext& context) {
  // Every form of the manifest lives in the stages' frames: gone once they return.
  co_return co_await receive_manifest_stages(context);
}

}  // namespace pelvane::ffi
