/*
 * Carries one outgoing transfer from connecting to the stored completed state. run_send_session
 * works through fixed steps on a single authenticated connection: record, offer, decision,
 * manifest, optional receive plan, payload; the order is part of the exchange with the receiver,
 * so steps cannot be swapped freely. The helpers reach the connection, protocol state and message
 * ids through one PeerLink. A failure up to the manifest ends the session with its stage and code,
 * while a connection lost during plan or payload is passed on to the reconnect path. A cancel by
 * the user is picked up while connecting, at the pause checks, while awaiting the decision and
 * from the payload's result.
 */
#include "pelvane/session/send_session.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "pelvane/base/clock.hpp"
#include "pelvane/context/blocking.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/source_reader.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/cancel_notice.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/payload.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/reconnect.hpp"
#include "pelvane/session/send_connect.hpp"
#include "pelvane/transport/codes.hpp"
#include "pelvane/transport/connection.hpp"
#include "pelvane/transport/signal.hpp"

namespace pelvane::ffi {
namespace {

using SessionResult = Result<void, EngineFailure>;

SessionResult failed(std::string_view stage, std::string_view code) { return fail(engine_failure(stage, code)); }

Bytes to_bytes(const auto& array) { return Bytes(array.begin(), array.end()); }

// Switches on the number, so a status outside the known values still gets a name for the log.
std::string_view decision_status_name(protocol::DecisionStatus status) {
  switch (static_cast<int>(status)) {
    case 1: return "Accepted";
    case 2: return "Rejected";
    default: return "Unspecified";
  }
}

// The file entries in manifest order, for a resume (only after a failure: a copy of every entry).
std::vector<core::ManifestItem> file_items(const std::vector<core::ManifestItem>& items) {
  std::vector<core::ManifestItem> files;
  for (const auto& item : items) {
    if (!item.is_directory) files.push_back(item);
  }
  return files;
}

// Takes the part after the last slash of the first item, which may be a directory: "photos/a.jpg"
// gives "a.jpg", "a.jpg" stays as it is, and an empty list gives an empty name.
std::string primary_file_name(const std::vector<core::ManifestItem>& items) {
  if (items.empty()) return {};
  const auto& path = items.front().relative_path;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rows of this attempt's record.
CodeResult<std::vector<storage::TransferFileRow>> send_file_rows(const std::vector<core::ManifestItem>& items) {
  std::vector<storage::TransferFileRow> rows;
  for (const auto& item : items) {
    // Directories get no row, so the record can have fewer rows than the manifest has entries.
    if (item.is_directory) continue;
    // One file without a source fails the whole set. The rows are built before anything is stored,
    // so no partial record is left behind.
    if (!item.source) return fail(code_failure("session.file_source_missing"));
    storage::TransferFileRow row;
    row.file_id = item.file_id;
    row.relative_path = item.relative_path;
    // A source without a locator text is no error: its row is kept with the field left at its
    // default.
    if (auto locator = core::source_locator_text(*item.source)) row.source_locator = Bytes(locator->begin(), locator->end());
    row.size = item.size;
    row.mtime_ms = item.modified_ms;
    row.expected_hash = item.content_hash;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Under the index lock: the new record replaces every older record of the transfer.
std::vector<WireTransferId> take_superseded(Engine& engine, const WireTransferId& record_id,
                                            const std::string& transfer_id) {
  std::vector<WireTransferId> older;
  std::lock_guard guard(engine.stored_transfers.lock);
  auto& index = engine.stored_transfers.ids;
  // erase hands back the next position, so the iterator is advanced by hand only when nothing was
  // removed.
  for (auto it = index.begin(); it != index.end();) {
    if (it->first != record_id && it->second == transfer_id) {
      older.push_back(it->first);
      it = index.erase(it);
    } else {
      ++it;
    }
  }
  // Written under the same hold of the lock as the removals, so no other holder of the lock finds
  // the transfer without a record. The old ids are returned so that the slower deletion in storage
  // can happen after the lock is released.
  index[record_id] = transfer_id;
  return older;
}

// Takes the older records out of the index first and then deletes them from storage on a blocking
// thread. Call it after the new record has been stored, or a failed store would leave the transfer
// with no record at all. Trouble while deleting shows in the log and does not stop the send.
asio::awaitable<void> remove_superseded_sessions(Engine& engine, const WireTransferId& record_id,
                                                 const std::string& transfer_id) {
  auto older = take_superseded(engine, record_id, transfer_id);
  if (older.empty()) co_return;
  // Taken before the list is moved into the lambda, which leaves older unusable for the log line
  // below.
  const std::size_t count = older.size();
  auto body = [&engine, older = std::move(older)]() -> CodeResult<std::uint64_t> {
    std::uint64_t deleted = 0;
    std::lock_guard guard(engine.storage.lock);
    // Without an open repository there is nothing to delete, which counts as zero removals and not
    // as an error.
    if (!engine.storage.repository) return deleted;
    for (const auto& id : older) {
      // An id whose deletion fails or answers false is passed over, and the rest still get their
      // turn. The log can therefore read count=3 records_removed=2.
      auto result = engine.storage.repository->delete_finished_transfer(id);
      if (result && *result) ++deleted;
    }
    return deleted;
  };
  auto removed = co_await run_blocking<std::uint64_t>(engine, std::move(body));
  engine_log(engine, "SEND superseded_sessions transfer_id=" + transfer_id + " count=" + std::to_string(count) +
                         " records_removed=" + std::to_string(removed ? *removed : 0));
}

// Has no successful result: it returns kTransferCancelled once the state is stored, or the storage
// error if that failed. Callers return its result directly as the end of the session.
asio::awaitable<SessionResult> store_cancelled(Engine& engine, const WireTransferId& record_id) {
  if (auto stored = co_await persist_progress_async(engine, record_id, storage::TransferState::cancelled, {});
      !stored) {
    co_return fail(std::move(stored).error());
  }
  co_return failed("control", kTransferCancelled);
}

// Waits for the receiver's answer without reading it: true once something has arrived (or the
// connection ended) or the deadline passed, false when the user cancelled first.
asio::awaitable<bool> answer_or_cancel(Engine& engine, transport::SecureConnection& connection,
                                       const std::string& transfer_id, transport::SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Subscribed before the state is read, so a cancel after the read still wakes the wait.
    auto ticket = engine.transfer_control.signal.subscribe(executor);
    // Tested before the deadline, so a cancel that is seen together with the expired deadline
    // still withdraws the offer.
    if (transfer_control_state(engine, transfer_id) == TransferControlState::Cancelled) co_return false;
    // An expired deadline also answers true: the caller then goes on to read, and that read
    // reports the timeout as its own error.
    if (std::chrono::steady_clock::now() >= deadline) co_return true;
    // Whichever side finishes first cancels the other. Index 0 means that the connection has
    // become readable or has ended; index 1 means a signal or the deadline, and the loop then
    // checks which.
    auto woke = co_await (transport::wait_readable(connection) || ticket.wait(deadline));
    if (woke.index() == 0) co_return true;
  }
}

// Envelopes are built outside the co_await: GCC 12 may destroy converted temporaries there twice.
asio::awaitable<CodeResult<void>> send_message(PeerLink link, const protocol::Envelope& envelope) {
  co_return co_await send_envelope(link.connection, link.state, envelope);
}

// Sends a begin message, one message per item in list order, and an end message that repeats the
// digest and count. Two files and a directory make five messages with a count of 3. The first
// message that fails to go out ends the call, leaving the manifest incomplete on the wire.
asio::awaitable<CodeResult<void>> send_manifest(PeerLink link, const std::vector<core::ManifestItem>& items,
                                                const Digest& digest) {
  const auto begin = next_envelope(link.ids, protocol::ManifestBegin{to_bytes(digest), items.size()},
                                   protocol::MessageType::manifest_begin);
  if (auto sent = co_await send_message(link, begin); !sent) co_return sent;
  for (const auto& item : items) {
    protocol::FileEntry entry;
    entry.file_id = to_bytes(item.file_id);
    entry.relative_path = item.relative_path;
    entry.size = item.size;
    entry.modified_time_ms = item.modified_ms;
    entry.type = item.is_directory ? protocol::EntryType::directory : protocol::EntryType::file;
    entry.unix_mode = 0;
    // The hash is left unset for an item that has none, and so is told apart from a hash of any
    // value.
    if (item.content_hash) entry.content_hash = to_bytes(*item.content_hash);
    const auto envelope =
        next_envelope(link.ids, protocol::ManifestEntry{std::move(entry)}, protocol::MessageType::manifest_entry);
    if (auto sent = co_await send_message(link, envelope); !sent) co_return sent;
  }
  const auto end = next_envelope(link.ids, protocol::ManifestEnd{to_bytes(digest), items.size()},
                                 protocol::MessageType::manifest_end);
  co_return co_await send_message(link, end);
}

// The receive plan's skip set (empty without the capability).
asio::awaitable<CodeResult<std::vector<core::FileId>>> read_receive_plan(PeerLink link,
                                                                       const std::vector<core::ManifestItem>& items) {
  auto envelope = co_await read_envelope_within(link.connection, link.state,
                                                transport::Duration::from_secs(kReceivePlanWait.count()));
  if (!envelope) {
    const std::string& code = envelope.error().code;
    // The receiver may be waiting for its user to settle file conflicts, so a timeout here gets a
    // code of its own in place of the general transport timeout.
    if (code == transport::codes::timeout) co_return fail(code_failure("file.conflict_decision_timeout"));
    // The protocol state refuses a plan whose count differs from the offer's.
    if (code == "protocol.manifest_mismatch") co_return fail(code_failure("session.receive_plan_mismatch"));
    co_return fail(std::move(envelope).error());
  }
  const auto* plan = std::get_if<protocol::ReceivePlan>(&envelope->payload);
  // The read worked but brought some other message; check_peer_response turns that payload into
  // the code to report.
  if (plan == nullptr) co_return fail(code_failure(check_peer_response(envelope->payload)));
  co_return receive_plan_skips(*plan, items);
}

}  // namespace

// A rejection that names its reason has the message key turned into a code by peer_code; one
// without a reason gets the general code.
std::string decision_failure_code(const protocol::TransferDecision& decision) {
  if (decision.rejection) return peer_code(decision.rejection->message_key);
  return "transfer.offer_rejected";
}

// Reads a bitmap with one bit per manifest entry, lowest bit first. For 10 items, the bytes 0x05
// and 0x02 set bits 0, 2 and 9, so the items at these positions are skipped. Because only
// positions count, items must be in the order in which the manifest was sent.
CodeResult<std::vector<core::FileId>> receive_plan_skips(const protocol::ReceivePlan& plan,
                                                         const std::vector<core::ManifestItem>& items) {
  if (plan.entry_count != items.size()) return fail(code_failure("session.receive_plan_mismatch"));
  std::vector<core::FileId> skips;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t byte = i / 8;
    // The bitmap may be shorter than the list: entries past its last byte count as not skipped.
    // The size test comes first and keeps the index within the bytes received.
    const bool marked = byte < plan.skipped_entries.size() && ((plan.skipped_entries[byte] >> (i % 8)) & 1u) != 0;
    if (!marked) continue;
    // A directory or an empty file has no content to skip, so a mark on one means that the two
    // sides disagree about the list, and the whole plan is refused.
    if (items[i].is_directory || items[i].size == 0) return fail(code_failure("session.receive_plan_mismatch"));
    skips.push_back(items[i].file_id);
  }
  return skips;
}

asio::awaitable<Result<void, EngineFailure>> run_send_session(Engine& engine, SendSessionInput input) {
  // This reference and the next point into input, which lives in the coroutine's frame until the
  // session ends. The sources must not be null and must stay unchanged meanwhile, since the
  // payload reads the items in place.
  const PreparedSources& sources = *input.sources;
  const std::string& transfer_id = input.transfer_id;
  // 1-3. TLS settings and connector.
  auto connector = build_peer_connector(engine);
  if (!connector) co_return failed("tls_configuration", connector.error().code);
  // 4-5. Connect.
  auto connected = co_await connect_or_cancel(engine, transfer_id, input.target, *connector);
  if (auto* failure = std::get_if<EngineFailure>(&connected)) co_return fail(std::move(*failure));
  if (std::holds_alternative<ConnectCancelled>(connected)) {
    engine_log(engine, "SEND initial_session_cancelled transfer_id=" + transfer_id);
    // No record exists for this attempt yet, so there is no cancelled state to store.
    co_return failed("connection", kTransferCancelled);
  }
  auto& peer_connection = std::get<PeerConnection>(connected);
  auto& connection = peer_connection.connection;
  auto& peer = peer_connection.peer;
  PeerLink link{connection, peer.state, peer.message_ids};
  const DeviceIdBytes peer_device = peer.peer.device_id;
  const auto peer_address = connection.peer_addr();
  engine_log(engine, "SEND tls_authenticated transfer_id=" + transfer_id + " peer_id=" + peer_id_text(peer_device) +
                         " actual_peer=" + peer_address.to_string() +
                         " via_relay=" + (peer_connection.via_relay ? "true" : "false"));
  // 6-8. The verified peer: a fallback device reached directly becomes a paired device.
  if (input.target.size() >= 9 && input.target.starts_with(kFallbackIdPrefix) && !peer_connection.via_relay) {
    // The save runs on a blocking thread with its own copies of the peer's data. Its result is
    // ignored: failing to remember the device does not stop the transfer.
    auto save_body = [&engine, target = input.target, peer_device, name = peer.display_name,
                      platform = peer.platform, peer_address]() -> CodeResult<void> {
      save_paired_device(engine, target, peer_device, name, platform, peer_address, SaveOrigin::keep_stored);
      return {};
    };
    (void)co_await run_blocking<void>(engine, std::move(save_body));
  } else {
    // Also taken for a fallback device reached through a relay, because the address seen on such a
    // connection must not be saved as the device's own.
    engine.events().device_verified(input.target, peer.display_name, peer_device);
  }
  engine.events().transfer_peer(transfer_id, peer_device);
  if (input.tracker != nullptr) {
    // The detail header takes the first 16 bytes of the device id, so the id must be at least that
    // long for copy_n.
    std::array<std::uint8_t, 16> peer_id{};
    std::copy_n(peer_device.begin(), 16, peer_id.begin());
    set_detail_header(*input.tracker, describe_transfer_peer(peer_id, peer_address, peer.display_name));
    engine.events().details_changed(*input.tracker, engine.clock().now(), DetailPublish::now);
  }
  // 9. Capability.
  if (sources.is_clipboard && !peer.clipboard) {
    // Checked before the record is written and the offer sent, so a peer without clipboard support
    // leaves no record and sees no prompt.
    engine_log(engine, "SEND clipboard_unsupported transfer_id=" + transfer_id + " peer_id=" + peer_id_text(peer_device));
    (void)co_await transport::close_connection(connection);
    co_return failed("capability", "clipboard.peer_unsupported");
  }
  // 10. The record of this attempt.
  const WireTransferId record_id = peer.message_ids.session_id;
  // Computed once and used for the record, the offer, both ends of the manifest and any resume.
  // All of them must carry the same value for the receiver to match them to one transfer.
  const Digest digest = core::compute_manifest_digest(sources.items);
  engine_log(engine, "SEND persist_start transfer_id=" + transfer_id + " bytes=" + std::to_string(sources.total));
  auto rows = send_file_rows(sources.items);
  if (!rows) co_return failed("persistence", rows.error().code);
  storage::NewTransfer record;
  // Both ids come from this connection's session, so each attempt has a record of its own, while
  // transfer_id stays the same across attempts. The index filled by take_superseded links the two.
  record.transfer_id = record_id;
  record.session_id = record_id;
  record.direction = storage::TransferDirection::send;
  record.peer_device_id = peer_device;
  record.peer_device_name = peer.display_name;
  record.state = storage::TransferState::preparing;
  record.manifest_hash = digest;
  record.total_bytes = sources.total;
  record.created_at = now_unix_ms();
  record.is_text = sources.is_text;
  record.text_preview = sources.text_preview;
  record.is_clipboard = sources.is_clipboard;
  record.send_type = sources.send_type;
  const storage::Id32 public_key = peer.peer.public_key;
  const std::string peer_name = peer.display_name;
  // Everything but the engine is held by value, since the body runs on another thread; the rows
  // are moved in to spare a copy of a long list.
  auto store_body = [&engine, peer_device, public_key, peer_name, record, rows = std::move(rows).value()]() {
    return persist_new_transfer(engine, peer_device, public_key, peer_name, record, rows);
  };
  auto stored = co_await run_blocking<void>(engine, std::move(store_body));
  // Returning here leaves the records of earlier attempts alone, as they are superseded only after
  // this one is stored.
  if (!stored) co_return failed("persistence", stored.error().code);
  engine_log(engine, "SEND persist_done transfer_id=" + transfer_id);
  // 11. Supersede older attempts.
  co_await remove_superseded_sessions(engine, record_id, transfer_id);
  // 12. Held while paused.
  if (!co_await wait_while_paused(engine, transfer_id)) co_return co_await store_cancelled(engine, record_id);

  // 13-15. Offer and decision.
  protocol::TransferOffer offer;
  offer.manifest_digest = to_bytes(digest);
  // Directories are counted too, in spite of the field's name: one folder with two files gives 3.
  // The receive plan is checked against this number and its bits follow the same list, so counting
  // files alone would make the plan fail.
  offer.file_count = sources.items.size();
  offer.total_size = sources.total;
  offer.primary_file_name = primary_file_name(sources.items);
  offer.is_text = sources.is_text;
  offer.text_preview = sources.text_preview;
  offer.is_clipboard = sources.is_clipboard;
  offer.send_type = sources.send_type;
  const auto offer_envelope = next_envelope(link.ids, std::move(offer), protocol::MessageType::transfer_offer);
  if (auto sent = co_await send_message(link, offer_envelope); !sent) {
    co_return failed("offer_send", sent.error().code);
  }
  engine_log(engine, "SEND offer_sent transfer_id=" + transfer_id + " files=" + std::to_string(sources.items.size()) +
                         " bytes=" + std::to_string(sources.total));
  engine.events().transfer_phase(transfer_id, TransferPhase::awaiting_acceptance, std::uint64_t{0}, std::nullopt);
  // One deadline covers both the wait for the answer and the reading of it, so an answer that
  // trickles in cannot stretch the time allowed.
  const auto decision_deadline = std::chrono::steady_clock::now() + kDecisionWait;
  if (!co_await answer_or_cancel(engine, connection, transfer_id, decision_deadline)) {
    // Withdrawn before the receiver decided: the notice takes its prompt away.
    engine_log(engine, "SEND offer_withdrawn transfer_id=" + transfer_id);
    (void)co_await deliver_cancel_notice(engine, connection, peer.state, peer.message_ids, transfer_id, "offer");
    // Stored whether or not the notice got through; its result is ignored because the user's
    // cancel stands either way.
    co_return co_await store_cancelled(engine, record_id);
  }
  // What remains of the deadline, at least 1 ms. With 40 ms left the read gets 40; at 5 ms past
  // the deadline the difference is -5 and becomes 1. Without that floor, the cast to unsigned
  // would turn -5 into an enormous timeout.
  const auto left = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(decision_deadline - std::chrono::steady_clock::now()).count());
  auto answer = co_await read_envelope_within(connection, peer.state,
                                              transport::Duration::from_millis(static_cast<std::uint64_t>(left)));
  if (!answer) co_return failed("offer_response", answer.error().code);
  const auto* decision = std::get_if<protocol::TransferDecision>(&answer->payload);
  // A message of another kind is not taken as a decision; the code reported depends on what
  // arrived.
  if (decision == nullptr) co_return failed("offer_response", check_peer_response(answer->payload));
  engine_log(engine, "SEND offer_response transfer_id=" + transfer_id +
                         " status=" + std::string(decision_status_name(decision->status)));
  // Anything but a plain acceptance ends the send, including a status value that is not known
  // here.
  if (decision->status != protocol::DecisionStatus::accepted) {
    co_return failed("offer_response", decision_failure_code(*decision));
  }
  engine.events().transfer_phase(transfer_id, TransferPhase::preparing, std::uint64_t{0}, std::nullopt);

  // 16. Manifest.
  if (auto sent = co_await send_manifest(link, sources.items, digest); !sent) {
    // A connection lost during the manifest ends the session here; the reconnect path below is
    // entered for failures of the plan or the payload.
    co_return failed("manifest_send", sent.error().code);
  }
  // 17-19. Plan and payload.
  CodeResult<void> outcome;
  std::vector<core::FileId> skips;
  // Read only if the peer announced the capability. Otherwise no plan is expected, the skip list
  // stays empty and all files are sent.
  if (peer.receive_plan) {
    auto plan = co_await read_receive_plan(link, sources.items);
    if (plan) {
      skips = std::move(plan).value();
    } else {
      // Kept in outcome and not returned, so that a cancel or a lost connection while waiting for
      // the plan gets the same handling as one during the payload.
      outcome = fail(std::move(plan).error());
    }
  }
  if (outcome) {
    std::uint64_t skipped_bytes = 0;
    // The payload reads the shared items in place: a large manifest is not copied.
    std::vector<const core::ManifestItem*> to_send;
    // A set, because each file is looked up in it: searching the list itself would cost files
    // times skips on a large manifest.
    const std::unordered_set<core::FileId, core::FileIdHash> skipped(skips.begin(), skips.end());
    for (const auto& item : sources.items) {
      if (item.is_directory) continue;
      if (skipped.contains(item.file_id)) {
        skipped_bytes += item.size;
      } else {
        // Points into sources.items, so that list must not be changed or moved until send_payload
        // has returned.
        to_send.push_back(&item);
      }
    }
    if (!skips.empty()) {
      engine_log(engine, "SEND receive_plan transfer_id=" + transfer_id + " skipped_files=" +
                             std::to_string(skips.size()) + " skipped_bytes=" + std::to_string(skipped_bytes));
      engine.events().transfer_skipped(transfer_id, skips.size());
      if (input.tracker != nullptr) {
        complete_skipped_detail_files(*input.tracker, skips);
        engine.events().details_changed(*input.tracker, engine.clock().now(), DetailPublish::now);
      }
    }
    // Raised even if every file was skipped; send_payload then gets an empty list and still runs.
    engine.events().transfer_payload_started(transfer_id, skipped_bytes);
    TransferProgress progress;
    progress.total = sources.total;
    // Skipped bytes count as already delivered, so that progress can reach the total. With 100
    // bytes in all and 30 skipped, both counters start at 30 and the payload adds the other 70.
    progress.acknowledged = skipped_bytes;
    progress.sent = skipped_bytes;
    progress.transfer_id = transfer_id;
    progress.tracker = input.tracker;
    outcome = co_await send_payload(engine, link, transfer_id, to_send, progress);
  }

  // 20-21. A failed plan or payload.
  if (!outcome) {
    const std::string code = outcome.error().code;
    if (code == kTransferCancelled) {
      // The notice goes over the existing connection first, and the result tells whether the
      // receiver confirmed it.
      const bool echoed = co_await deliver_cancel_notice(engine, connection, peer.state, peer.message_ids,
                                                         transfer_id, "initial");
      if (!echoed) {
        // Without that confirmation the receiver may still believe that the transfer is running,
        // so the cancel is repeated over a new connection. The request names the transfer by its
        // record id and digest, and the result returned below does not depend on whether this
        // succeeds.
        auto request = build_resume_request(transfer_id, record_id, peer_device, digest, file_items(sources.items));
        (void)co_await notify_cancel_via_reconnect(kCancelReconnectLimit, engine, input.target, *connector, request,
                                                   "unconfirmed");
      }
      co_return failed("payload_send", code);
    }
    // Reconnecting helps only against a lost connection; a refusal or a local error would just
    // come back, so it ends the session.
    if (!is_connection_loss_code(code)) co_return failed("payload_send", code);
    // The lost connection is dropped, not closed: a peer that vanished would hold a close for
    // the whole I/O limit.
    connection.mark_closed();
    // Stored before the first attempt to reconnect, so that the record shows the waiting state and
    // its cause for as long as that takes. If it cannot be stored, no reconnect is tried.
    if (auto waiting = co_await persist_progress_async(engine, record_id, storage::TransferState::waiting_for_peer, code);
        !waiting) {
      co_return fail(std::move(waiting).error());
    }
    if (input.tracker != nullptr) {
      interrupt_detail_items(*input.tracker, engine.clock().now());
      engine.events().details_changed(*input.tracker, engine.clock().now(), DetailPublish::now);
    }
    // Carries the original record id and digest, so that the receiver can match the resume to what
    // it already holds. The entries are copied, without directories, and the connector is copied
    // too, so the input does not depend on this function's locals.
    ReconnectInput resume{transfer_id, input.target, *connector, record_id, peer_device, digest,
                          file_items(sources.items), sources.total, input.tracker};
    // Returns success once the transfer has been carried through on another connection, and
    // control then falls into the same completion steps as an uninterrupted send.
    if (auto resumed = co_await connect_with_route_fallback(engine, std::move(resume)); !resumed) {
      co_return failed("payload_resume", resumed.error().code);
    }
  }

  // 22-25. Completion.
  if (!co_await wait_while_paused(engine, transfer_id)) co_return co_await store_cancelled(engine, record_id);
  (void)co_await transport::close_connection(connection);
  // Reached after the last check for a cancel: from here on the transfer counts as finished and
  // the control state is not read again.
  if (input.tracker != nullptr) complete_all_detail_items(*input.tracker, engine.clock().now());
  engine.events().transfer_finished(transfer_id, sources.total, input.tracker, engine.clock().now());
  // The last step. A storage error here becomes the session's result, so success is returned only
  // once the completed state has been stored.
  if (auto done = co_await persist_progress_async(engine, record_id, storage::TransferState::completed, {});
      !done) {
    co_return fail(std::move(done).error());
  }
  co_return SessionResult{};
}

}  // namespace pelvane::ffi
