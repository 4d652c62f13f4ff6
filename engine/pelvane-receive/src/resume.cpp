// The resume half of the receive session: a sender that lost its connection asks which bytes
// this side holds, gets the verified ranges and sends the rest.

#include "pelvane/receive/manifest.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/session/cancel_notice.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/transport/connection.hpp"
#include "session_internal.hpp"
#include "tasks.hpp"

namespace pelvane::ffi::detail {
namespace {

// Answers a sender's resume query and then receives the remaining bytes. The query is checked
// against the session's identities and converted to storage types, and the stored transfer is
// loaded once any earlier receive has been claimed. From those stored files one pass builds the
// map sent back, the file table for the payload stage and the progress rows, so all three agree on
// each file's offset. The map must go out before the payload stage starts, and that stage's result
// is settled at the end.
template <std::size_t N>
bool equals(const Bytes& bytes, const std::array<std::uint8_t, N>& expected) {
  // The size test comes first, so an identifier of the wrong length compares unequal instead of
  // being read past its end.
  return bytes.size() == N && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

// Copies exactly N bytes without checking, so callers must have verified the length first.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// One planning result with separate consumers: the map is moved into the reply, the table into the
// payload stage, and the rows feed the detail tracker. The total is the starting progress.
struct ResumeSetup {
  ReceiveFileTable table;
  protocol::ResumeMap map;
  std::vector<TransferDetailRow> rows;
  std::uint64_t verified_total = 0;
};

// D.7: the stored ranges as the map to answer and the files for the payload stage.
Result<ResumeSetup, std::string> plan_resume(const storage::StoredResume& stored, const protocol::ResumeQuery& query,
                                             bool special) {
  ResumeSetup setup;
  setup.map.transfer_session_id = query.transfer_session_id;
  setup.map.manifest_digest = query.manifest_digest;
  for (const auto& file : stored.files) {
    // Runs for finished files too, so bad stored ranges on a single file fail the whole resume.
    auto end = check_resume_ranges(file.verified_ranges, file.size);
    if (!end) return fail(end.error());
    // A completed or skipped file counts as fully held whatever its ranges say: with size 1000 and
    // ranges ending at 400, it reports 1000, while an unfinished one reports 400.
    const bool complete = file.state == storage::FileState::completed || file.state == storage::FileState::skipped;
    const std::uint64_t verified = complete ? file.size : *end;
    // Saturates rather than wraps. Once the total is UINT64_MAX, adding zero keeps it and adding
    // more overflows back to the same value.
    if (__builtin_add_overflow(setup.verified_total, verified, &setup.verified_total)) {
      setup.verified_total = UINT64_MAX;
    }
    protocol::ResumeFileMap entry;
    entry.file_id.assign(file.file_id.begin(), file.file_id.end());
    entry.size = file.size;
    // A file with nothing verified still appears in the map, but with an empty range list.
    // Otherwise the stored ranges collapse into one from 0, carrying the highest generation:
    // generations 3 and 5 give 5, and a finished file without ranges gets 1.
    if (verified > 0) {
      std::uint64_t generation = 1;
      for (const auto& range : file.verified_ranges) generation = std::max(generation, range.checkpoint_generation);
      entry.verified_ranges.push_back({0, verified, generation});
    }
    setup.map.files.push_back(std::move(entry));

    ReceiveFileEntry table_entry;
    table_entry.relative_destination = file.relative_path;
    table_entry.size = file.size;
    table_entry.expected_digest = file.expected_hash;
    table_entry.overwrite = file.replace_existing;
    if (file.temp_path) table_entry.part_name = std::filesystem::path(*file.temp_path).filename().string();
    table_entry.open_mode = core::PartOpenMode::Resume;
    // Must equal the end of the range put in the map, because the sender continues from there; a
    // different offset would misplace the bytes.
    table_entry.open_offset = verified;
    for (const auto& wanted : query.files) {
      if (equals(wanted.file_id, file.file_id)) table_entry.modified_ms = wanted.modified_time_ms;
    }
    if (complete) {
      table_entry.skip = true;
      table_entry.already_complete = true;
      table_entry.consumed = file.size;
    }
    setup.table.insert_or_assign(file.file_id, std::move(table_entry));
    // Text and clipboard transfers get no rows, matching the caller, which builds no tracker for
    // them.
    if (!special) {
      TransferDetailRow row;
      row.path = file.relative_path;
      row.size = file.size;
      row.progress = verified;
      row.file_id = file.file_id;
      row.done = complete;
      setup.rows.push_back(std::move(row));
    }
  }
  return setup;
}

}  // namespace

asio::awaitable<CodeResult<void>> receive_resume(SessionScope& scope, protocol::ResumeQuery query) {
  auto& engine = scope.engine;
  auto& peer = scope.peer;
  auto& connection = scope.connection;
  if (!equals(query.transfer_session_id, scope.wire_id) || !equals(query.sender_device_id, peer.peer.device_id) ||
      !equals(query.receiver_device_id, engine.identity().device.device_id())) {
    co_return fail(code_failure("resume.identity_mismatch"));
  }
  // The length checks here and in the loop are what make the fixed-size to_array copies below
  // valid.
  if (query.manifest_digest.size() != 32) co_return fail(code_failure("protocol.invalid_digest"));
  std::vector<storage::ResumeFile> files;
  files.reserve(query.files.size());
  for (const auto& file : query.files) {
    if (file.file_id.size() != 16) co_return fail(code_failure("manifest.invalid_file_id"));
    if (file.content_hash && file.content_hash->size() != 32) co_return fail(code_failure("protocol.invalid_digest"));
    storage::ResumeFile converted;
    converted.file_id = to_array<16>(file.file_id);
    converted.size = file.size;
    converted.modified_time_ms = file.modified_time_ms;
    if (file.content_hash) converted.content_hash = to_array<32>(*file.content_hash);
    files.push_back(std::move(converted));
  }
  const auto digest = to_array<32>(query.manifest_digest);

  const auto label = stored_transfer_label(engine, scope.wire_id);
  auto row = co_await receive_tasks::get_transfer(engine, scope.wire_id);
  if (!row) co_return fail(row.error());
  // Only the device that sent a stored receive may ask about it: to any other it is unknown.
  const bool ours = *row && (*row)->direction == storage::TransferDirection::receive &&
                    (*row)->peer_device_id == peer.peer.device_id;
  if (!ours) {
    (void)co_await send_cancel_notice(connection, peer.state, peer.message_ids, "resume.session_unknown");
    co_return fail(code_failure("resume.session_unknown"));
  }
  const storage::TransferRow& transfer = **row;
  // Tested only after ownership, so a device asking about a session that isn't its own gets the
  // unknown-session answer whether or not a label exists.
  if (!label) co_return fail(code_failure("resume.task_not_loaded"));
  // The digest must match as well; a completed transfer queried with another manifest goes on to
  // the stored lookup below.
  if (transfer.state == storage::TransferState::completed && transfer.manifest_hash == digest) {
    (void)co_await send_cancel_notice(connection, peer.state, peer.message_ids, "resume.already_completed");
    (void)co_await transport::close_connection(connection);
    connection.mark_closed();
    co_return CodeResult<void>{};
  }
  // Waiting happens before the claim, so a paused resume doesn't displace an earlier session yet.
  // If the wait fails, the sender is told, and a failure to send that notice replaces the original
  // error.
  if (auto waited = co_await wait_while_paused(engine, *label); !waited) {
    auto sent = co_await send_cancel_notice(connection, peer.state, peer.message_ids, kTransferCancelled);
    if (!sent) co_return fail(sent.error());
    co_return fail(waited.error());
  }

  // One receive per transfer: an earlier session that still runs ends before this one writes.
  auto active = co_await claim_receive(engine, scope.wire_id, scope.connection.share_core());
  // Loaded after the claim so the ranges are read once the earlier session has been dealt with,
  // not while it may still be advancing them.
  auto stored =
      co_await receive_tasks::load_transfer_by_session(engine, scope.wire_id, peer.peer.device_id, digest, files);
  if (!stored) co_return fail(stored.error());
  if (!transfer.destination_root) co_return fail(code_failure("recovery.destination_missing"));
  const std::filesystem::path root(*transfer.destination_root);
  const bool special = transfer.is_text || transfer.is_clipboard;
  auto setup = plan_resume(*stored, query, special);
  if (!setup) co_return fail(code_failure(setup.error()));

  // Only the map is moved out here; the table, rows and total in setup are still needed below.
  auto sent = co_await send_envelope(connection, peer.state,
                                     next_envelope(peer.message_ids, std::move(setup->map), protocol::MessageType::resume_map));
  if (!sent) {
    // A map that does not fit one frame is reported, or the sender would reconnect for ever.
    if (sent.error().code == "protocol.frame_too_large") {
      (void)co_await send_error_detail(connection, peer.state, peer.message_ids, sent.error().code);
    }
    co_return fail(sent.error());
  }

  // Lives in this coroutine's frame because the payload context keeps a raw pointer to it; it must
  // outlast the payload stage and is used again when settling.
  std::optional<TransferDetailTracker> tracker;
  if (!special) {
    std::array<std::uint8_t, 16> peer_key{};
    std::copy_n(peer.peer.device_id.begin(), 16, peer_key.begin());
    tracker = build_detail_tracker(*label, describe_transfer_peer(peer_key, connection.peer_addr(), peer.display_name),
                                   setup->rows);
  }
  engine.events().transfer_payload_started(*label, setup->verified_total);
  const std::optional<std::string> no_code;
  if (auto persisted =
          co_await receive_tasks::persist_progress(engine, scope.wire_id, storage::TransferState::transferring, no_code);
      !persisted) {
    co_return fail(persisted.error());
  }
  if (tracker) engine.events().details_changed(*tracker, engine.clock().now(), DetailPublish::now);
  // Progress starts at the verified total, not zero: 400 of 1000 bytes held means the stage begins
  // at 400.
  PayloadContext payload{connection, peer.state, peer.message_ids, engine, *label, scope.wire_id, root,
                         tracker ? &*tracker : nullptr, setup->verified_total, transfer.total_bytes, special};
  auto received = co_await run_payload_stage(std::move(payload), std::move(setup->table));
  // Starts as success and is overwritten only on a payload failure, so both outcomes pass through
  // settle_outcome.
  Result<void, EngineFailure> result;
  if (!received) result = fail(engine_failure("payload_receive", received.error().code));
  co_return co_await settle_outcome(scope, *label, tracker, std::move(result), true, transfer.total_bytes);
}

}  // namespace pelvane::ffi::detail
