/*
 * Runs the receiving side of one peer session: the first message is either an offer of new files
 * or a query to resume, and each goes to its own handler. The helpers here turn dotted text codes
 * into wire errors, send decisions and errors, check how far a stored file can be resumed, and
 * prepare a private folder. settle_outcome ends a transfer by bringing the peer, the events and
 * the stored row to one result. The order of those steps differs between a fresh and a resumed
 * transfer, so read it as two paths.
 */
#include "pelvane/receive/session.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/protocol/validation.hpp"
#include "pelvane/receive/manifest.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/pairing.hpp"
#include "pelvane/transport/connection.hpp"
#include "session_internal.hpp"
#include "tasks.hpp"

namespace pelvane::ffi {
namespace {

// The same TLS stream with a shorter limit for its writes and close.
transport::SecureConnection with_limit(transport::SecureConnection& connection, std::chrono::seconds limit) {
  // Both objects share one core, so the new one works on the same stream and differs only in its
  // limit. The limit must not be negative, as the cast would turn it into a huge one.
  return transport::SecureConnection(connection.share_core(),
                                     transport::Duration::from_secs(static_cast<std::uint64_t>(limit.count())));
}

// The outcome is already decided when this runs, so a failed close is ignored and the connection
// is marked closed all the same.
asio::awaitable<void> close_quietly(transport::SecureConnection& connection) {
  (void)co_await transport::close_connection(connection);
  connection.mark_closed();
}

// The last details of a transfer that did not complete: the tracker's, else the stored ones.
void end_details(Engine& engine, const std::string& label, std::optional<TransferDetailTracker>& tracker) {
  engine.events().details_ended(label, tracker ? &*tracker : nullptr, engine.clock().now());
}

}  // namespace

// Maps a text code to the coarse error class the peer understands. A code that matches no branch
// stays receive_failure and may be retried. So file.disk_full gives disk_full and true, while any
// code starting with "manifest." gives invalid_request and false, since sending the same manifest
// again would not help.
ErrorClass error_detail_class(std::string_view code) {
  using protocol::ErrorCode;
  ErrorCode value = ErrorCode::receive_failure;
  if (code == "file.disk_full") {
    value = ErrorCode::disk_full;
  } else if (code == "file.permission_denied" || code == "file.destination_unavailable") {
    value = ErrorCode::destination_unavailable;
  } else if (code == "file.chunk_digest_mismatch" || code == "file.final_digest_mismatch") {
    value = ErrorCode::digest_mismatch;
  } else if (code.starts_with("manifest.") || code == "file.unsafe_path") {
    value = ErrorCode::invalid_request;
  }
  // file.destination_exists has no branch above and so arrives here as receive_failure. It is
  // excluded by its text, because the wire value alone would make it retryable.
  const bool retryable = (value == ErrorCode::receive_failure || value == ErrorCode::destination_unavailable ||
                          value == ErrorCode::disk_full) &&
                         code != "file.destination_exists";
  return {value, retryable};
}

// Classes a refused offer, unlike error_detail_class, which classes a failure. Unlisted codes
// become offer_refused and may be retried.
ErrorClass refusal_class(std::string_view code) {
  using protocol::ErrorCode;
  ErrorCode value = ErrorCode::offer_refused;
  if (code == "file.disk_full") value = ErrorCode::disk_full;
  if (code == "file.destination_unavailable") value = ErrorCode::destination_unavailable;
  if (code == "clipboard.peer_unsupported") value = ErrorCode::clipboard_unsupported;
  if (code == "identity.device_blocked") value = ErrorCode::blocked;
  // Finality is judged by the text code, not the wire value: transfer.offer_too_large and
  // transfer.duplicate_offer both go out as offer_refused, the same value that retryable refusals
  // carry.
  const bool final_refusal = code == "identity.device_blocked" || code == "clipboard.peer_unsupported" ||
                             code == "transfer.offer_too_large" || code == "transfer.duplicate_offer";
  return {value, !final_refusal};
}

// A cancel on this side can surface as some other error, such as a failed read. The control state
// therefore wins over the code that ended the transfer.
std::string_view settled_failure_code(std::string_view code, TransferControlState control) {
  return control == TransferControlState::Cancelled ? kTransferCancelled : code;
}

asio::awaitable<CodeResult<void>> send_transfer_decision(transport::SecureConnection& connection,
                                                         protocol::SessionState& state, SessionMessageIds& ids,
                                                         bool accepted, core::ConflictPolicy policy,
                                                         std::optional<std::string> refusal_code) {
  protocol::TransferDecision decision;
  decision.status = accepted ? protocol::DecisionStatus::accepted : protocol::DecisionStatus::rejected;
  // The wire enum runs one above the local one, so local value 0 is sent as 1. A policy added or
  // moved in one enum needs the same change in the other. The field is filled for a rejection too.
  decision.conflict_policy = static_cast<protocol::WireConflictPolicy>(static_cast<int>(policy) + 1);
  if (!accepted) {
    protocol::ErrorDetail rejection;
    // A rejection without a code of its own goes out as transfer.offer_rejected, which
    // refusal_class treats as retryable.
    rejection.message_key = refusal_code.value_or("transfer.offer_rejected");
    const auto refusal = refusal_class(rejection.message_key);
    rejection.code = refusal.code;
    rejection.retryable = refusal.retryable;
    decision.rejection = std::move(rejection);
  }
  co_return co_await send_envelope(connection, state,
                                   next_envelope(ids, std::move(decision), protocol::MessageType::transfer_decision));
}

asio::awaitable<CodeResult<void>> send_error_detail(transport::SecureConnection& connection,
                                                    protocol::SessionState& state, SessionMessageIds& ids,
                                                    std::string_view code) {
  protocol::ErrorDetail detail;
  // The peer gets both forms: the exact text code as the message key, and the coarse class with
  // its retry flag below.
  detail.message_key = std::string(code);
  const auto kind = error_detail_class(code);
  detail.code = kind.code;
  detail.retryable = kind.retryable;
  co_return co_await send_envelope(connection, state,
                                   next_envelope(ids, std::move(detail), protocol::MessageType::error_detail));
}

// Reads and drops what the peer is still sending, bounded in bytes and in time. On TCP, closing
// with unread input can reset the connection, and the error just sent could be lost before the
// peer reads it.
asio::awaitable<void> discard_after_failure(transport::SecureConnection& connection) {
  if (connection.closed()) co_return;
  (void)co_await transport::discard_inbound_bytes(
      connection, kDiscardBytes, transport::Duration::from_secs(static_cast<std::uint64_t>(kDiscardTime.count())));
}

// Returns the offset from which a file can go on, or a code when the stored map cannot be used. No
// ranges means a start from 0. Otherwise there must be one range that begins at 0 and ends within
// the file, because a single offset cannot describe gaps.
Result<std::uint64_t, std::string> check_resume_ranges(const std::vector<storage::VerifiedRange>& ranges,
                                                       std::uint64_t size) {
  if (ranges.empty()) return std::uint64_t{0};
  if (ranges.size() != 1 || ranges[0].start_offset != 0 || ranges[0].end_offset > size) {
    return fail(std::string("resume.non_contiguous_map"));
  }
  const std::uint64_t end = ranges[0].end_offset;
  // Whole chunks only, except at the end of the file. With a chunk size of C and a file of 2C + 5
  // bytes, the ends C, 2C and 2C + 5 pass, but C + 5 does not.
  if (end % core::kChunkSize != 0 && end != size) return fail(std::string("resume.invalid_checkpoint_boundary"));
  return end;
}

// Size is tested first, so an offer that is too large gets the final refusal even while receiving
// is blocked; lifecycle.receive_unavailable would invite a retry. A size of exactly the limit
// passes.
std::optional<std::string> offer_availability_refusal(bool background_blocked, std::uint64_t total_size) {
  if (total_size > protocol::kTransferPayloadLimit) return std::string("transfer.offer_too_large");
  if (background_blocked) return std::string("lifecycle.receive_unavailable");
  return std::nullopt;
}

CodeResult<std::filesystem::path> private_receive_root(const std::filesystem::path& data_dir, bool clipboard) {
  auto root = data_dir / (clipboard ? "received-clipboard" : "received-text");
  // Only the last level is created, so data_dir must exist. EEXIST is the normal case after the
  // first receive, and the checks below decide whether what exists is usable.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(code_failure("file.destination_unavailable", root.string()));
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link under this name is refused instead of leading
  // the texts to another folder.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(code_failure("file.destination_unavailable", root.string()));
  }
  // An older folder with wider rights is narrowed: its texts are this user's only.
  if ((st.st_mode & 0777) != 0700 && ::chmod(root.c_str(), 0700) != 0) {
    return fail(code_failure("file.destination_unavailable", root.string()));
  }
  return root;
}

namespace detail {

void report_failure(Engine& engine, const std::string& label, const EngineFailure& failure) {
  const TransferFailureReport report{failure.code, std::string(failure.stage), failure.message, std::nullopt};
  engine.events().transfer_failed(label, report);
}

// A fresh transfer tells the peer and closes the connection before the local records are settled.
// A resumed one settles them first, and contacts the peer here only on the last path, a failure
// that is neither a cancel nor a loss that can be resumed.
asio::awaitable<CodeResult<void>> settle_outcome(SessionScope& scope, const std::string& label,
                                                 std::optional<TransferDetailTracker>& tracker,
                                                 Result<void, EngineFailure> result, bool resumed,
                                                 std::uint64_t total_bytes) {
  auto& engine = scope.engine;
  auto& connection = scope.connection;
  auto& state = scope.peer.state;
  auto& ids = scope.peer.message_ids;
  // The code is settled before anything uses it, so that the peer, the events and the stored row
  // all see the same one.
  if (!result) {
    result.error().code = std::string(settled_failure_code(result.error().code, transfer_control_state(engine, label)));
  }
  if (!resumed) {
    if (!result) {
      const auto& code = result.error().code;
      (void)co_await send_error_detail(connection, state, ids, code);
      // After a connection loss there is nothing left to drain, and a cancel does not wait for the
      // sender's remaining data.
      if (code != kTransferCancelled && !is_connection_loss_code(code)) co_await discard_after_failure(connection);
    }
    co_await close_quietly(connection);
  }
  if (result) {
    const std::optional<std::string> no_code;
    // The bytes are in, but a paused transfer is not announced as finished until the pause ends.
    // If the wait fails, the row is stored as cancelled and the wait's error is returned.
    if (auto waited = co_await wait_while_paused(engine, label); !waited) {
      (void)co_await receive_tasks::persist_progress(engine, scope.wire_id, storage::TransferState::cancelled, no_code);
      end_details(engine, label, tracker);
      co_return fail(waited.error());
    }
    const auto now = engine.clock().now();
    if (tracker) complete_all_detail_items(*tracker, now);
    engine.events().transfer_finished(label, total_bytes, tracker ? &*tracker : nullptr, now);
    auto persisted =
        co_await receive_tasks::persist_progress(engine, scope.wire_id, storage::TransferState::completed, no_code);
    // Unlike the other progress writes here, this one counts: a completed state that cannot be
    // stored is returned as a failure.
    if (!persisted) co_return fail(persisted.error());
    co_return CodeResult<void>{};
  }
  const EngineFailure failure = result.error();
  const std::optional<std::string> failure_code = failure.code;
  // Tested before the connection loss and failure paths, so a cancel neither waits for a resume
  // nor is reported as a failed transfer.
  if (failure.code == kTransferCancelled) {
    end_details(engine, label, tracker);
    // The cancel removed the part files already; a write that was in flight may have made one since.
    (void)co_await receive_tasks::remove_part_files(engine, scope.wire_id);
    co_return fail(code_failure(failure.code));
  }
  // Only a stored transfer can be resumed: one lost before its row exists fails now, or its task
  // would wait for a resume that never comes and could not be cancelled.
  bool resumable = false;
  if (is_connection_loss_code(failure.code)) {
    auto stored = co_await receive_tasks::get_transfer(engine, scope.wire_id);
    // A lookup that fails counts like a missing row, so the transfer fails now.
    resumable = stored && stored->has_value();
  }
  if (resumable) {
    if (tracker) {
      const auto now = engine.clock().now();
      interrupt_detail_items(*tracker, now);
      engine.events().details_changed(*tracker, now, DetailPublish::now);
    }
    engine.events().transfer_phase(label, TransferPhase::retrying, std::nullopt, failure.code);
    (void)co_await receive_tasks::persist_progress(engine, scope.wire_id, storage::TransferState::waiting_for_peer,
                                                   failure_code);
    co_return fail(code_failure(failure.code));
  }
  end_details(engine, label, tracker);
  // A resumed transfer is reported under the fixed stage payload_receive, whatever stage the
  // failure itself carries.
  report_failure(engine, label, resumed ? engine_failure("payload_receive", failure.code) : failure);
  (void)co_await receive_tasks::persist_progress(engine, scope.wire_id, storage::TransferState::failed, failure_code);
  // Cancelled by the sender: nothing will resume it, so its part files go as after this side's cancel.
  if (failure.code == codes::transfer_peer_cancelled) {
    (void)co_await receive_tasks::remove_part_files(engine, scope.wire_id);
  }
  if (resumed) {
    {
      // The local records are already written, so the peer gets only a short time: a stalled one
      // must not hold this session for the normal limit.
      auto reporting = with_limit(connection, kResumedReportLimit);
      (void)co_await send_error_detail(reporting, state, ids, failure.code);
    }
    co_await discard_after_failure(connection);
    auto closing = with_limit(connection, kResumedReportLimit);
    co_await close_quietly(closing);
    // close_quietly marked the short-limit object. The original is marked too, since the caller
    // still holds it.
    connection.mark_closed();
  }
  co_return fail(code_failure(failure.code));
}

}  // namespace detail

// The session is taken by value and so lives in the coroutine frame. The scope handed to the
// handlers refers into it, which holds because each handler is awaited before this frame ends.
asio::awaitable<CodeResult<void>> run_receive_session(InboundSession input) {
  auto& engine = *input.engine;
  {
    // The peer and connection live in this frame until the session ends.
    auto remember_body = [&engine, &input]() -> CodeResult<void> {
      remember_qr_peer(engine, input.relayed, input.connection.peer_addr(), input.peer);
      return {};
    };
    (void)co_await run_blocking<void>(engine, std::move(remember_body));
  }
  // The session id of the message ids doubles as the transfer id, which the handlers use for the
  // stored row.
  detail::SessionScope scope{engine, input.connection, input.peer, input.peer.message_ids.session_id,
                             peer_id_text(input.peer.peer.device_id)};
  if (auto* offer = std::get_if<protocol::TransferOffer>(&input.first.payload)) {
    co_return co_await detail::receive_offer(scope, std::move(*offer));
  }
  if (auto* query = std::get_if<protocol::ResumeQuery>(&input.first.payload)) {
    co_return co_await detail::receive_resume(scope, std::move(*query));
  }
  // Any other first message ends the session with a failure to the caller, and no reply is sent
  // from here.
  co_return fail(code_failure("session.expected_offer_or_resume"));
}

}  // namespace pelvane::ffi
