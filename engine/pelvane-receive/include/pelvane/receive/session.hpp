#pragma once
// The receive session: the receiving end of one authenticated connection. A TransferOffer is
// checked, accepted by an auto-receive rule or put before the user, answered, and on
// acceptance received through the manifest and payload stages; a ResumeQuery from the device
// that owns a stored receive is answered with the verified ranges and the payload continues.
// Every outcome is stored and shown in the dashboard. Runs as the inbound connection's task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/inbound.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::chrono::seconds kOfferDecisionWait{300};
inline constexpr std::uint64_t kDiscardBytes = 41'943'040;
inline constexpr std::chrono::seconds kDiscardTime{10};
inline constexpr std::chrono::seconds kResumedReportLimit{2};

// The receive session of the engine's InboundHandlers and of relayed sessions.
// Success for a completed transfer, a refused offer whose refusal was sent, and a resume of a
// transfer that is complete already; otherwise the failure code (after the outcome was stored).
asio::awaitable<CodeResult<void>> run_receive_session(InboundSession input);

// The ErrorDetail class and retry flag that a failure code is reported with.
struct ErrorClass {
  protocol::ErrorCode code = protocol::ErrorCode::receive_failure;
  bool retryable = true;
};
// For an ErrorDetail of a running receive.
ErrorClass error_detail_class(std::string_view code);
// For the rejection inside a refusing TransferDecision.
ErrorClass refusal_class(std::string_view code);
// The code a receive ends with: after the user's cancel any failure is the cancel, since the
// cancel removes the part files under a write or commit still in flight.
std::string_view settled_failure_code(std::string_view code, TransferControlState control);

// TransferDecision: status 1 or 2, the policy plus one, and for a refusal its ErrorDetail
// ("transfer.offer_rejected" without a code).
asio::awaitable<CodeResult<void>> send_transfer_decision(transport::SecureConnection& connection,
                                                         protocol::SessionState& state, SessionMessageIds& ids,
                                                         bool accepted, core::ConflictPolicy policy,
                                                         std::optional<std::string> refusal_code);
asio::awaitable<CodeResult<void>> send_error_detail(transport::SecureConnection& connection,
                                                    protocol::SessionState& state, SessionMessageIds& ids,
                                                    std::string_view code);
// After a failure report: reads and drops what the peer still sends (40 MiB, 10 s at most) so
// that it can read the report before the connection closes.
asio::awaitable<void> discard_after_failure(transport::SecureConnection& connection);

// The end of a stored file's single verified range: 0 without ranges; the end when it starts
// at 0, lies within the size and is on the 4 MiB grid or the size;
// "resume.invalid_checkpoint_boundary" off the grid; "resume.non_contiguous_map" otherwise.
Result<std::uint64_t, std::string> check_resume_ranges(const std::vector<storage::VerifiedRange>& ranges,
                                                       std::uint64_t size);

// Offer refusals of availability and size: "transfer.offer_too_large" above 2^44 bytes,
// "lifecycle.receive_unavailable" while the engine is held in the background.
std::optional<std::string> offer_availability_refusal(bool background_blocked, std::uint64_t total_size);

// The receive root of a text ("received-text") or clipboard ("received-clipboard") offer in
// the data directory, created owner-only.
CodeResult<std::filesystem::path> private_receive_root(const std::filesystem::path& data_dir, bool clipboard);

}  // namespace pelvane::ffi
