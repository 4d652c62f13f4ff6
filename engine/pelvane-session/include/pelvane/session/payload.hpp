#pragma once
// The sender's payload loop: source readers on the blocking pool hand chunks over a small
// bounded channel; every chunk goes out as a ChunkHeader and its raw bytes on the one
// connection, at most 8 unacknowledged, and every file ends with FileCommit / FileResult.
// A file does not wait for its result: the loop goes on with the next file while at most 32
// results are awaited, and takes the replies as they come.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/clock.hpp"
#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/core/resume_plan.hpp"
#include "pelvane/session/envelopes.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::size_t kPayloadGroupFiles = 4;
inline constexpr std::size_t kFreshChannelEvents = 4;
inline constexpr std::size_t kResumedChannelEvents = 1;
inline constexpr std::size_t kChunkWindow = 8;
inline constexpr std::size_t kResultWindow = 32;
inline constexpr std::size_t kRecentAcks = 16;
inline constexpr std::uint32_t kToleratedDuplicateAcks = 16;
inline constexpr std::uint64_t kMaxWireChunk = 16'777'216;
inline constexpr std::chrono::milliseconds kProgressInterval{125};

// The connection of a session with its protocol state and message numbering.
struct PeerLink {
  transport::SecureConnection& connection;
  protocol::SessionState& state;
  SessionMessageIds& ids;
};

struct OutstandingChunk {
  core::FileId file_id{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct AcknowledgedChunk {
  core::FileId file_id{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t generation = 0;
  bool operator==(const AcknowledgedChunk&) const = default;
};

// Chunks in flight (at most 8, unordered) and the last 16 acknowledgements, oldest first.
struct ChunkWindow {
  std::vector<OutstandingChunk> outstanding;
  std::deque<AcknowledgedChunk> recent;
};
ChunkWindow new_chunk_window();

struct AckCheck {
  bool duplicate = false;
  std::uint32_t length = 0;  // matched length
};
// Matched (removed, remembered), Duplicate of a remembered one, or "manifest.invalid_file_id" /
// "session.chunk_ack_mismatch".
CodeResult<AckCheck> check_chunk_ack(ChunkWindow& window, const protocol::ChunkAck& ack);

// Adds a chunk in flight: "session.chunk_window_full" when 8 are in flight or it already is.
CodeResult<void> record_outstanding_chunk(ChunkWindow& window, const OutstandingChunk& chunk);

// Byte counters of a send shared by the loop and its write hook.
struct TransferProgress {
  std::uint64_t total = 0;
  std::uint64_t acknowledged = 0;
  std::uint64_t sent = 0;  // never below acknowledged
  std::optional<MonotonicInstant> last_publication;
  std::string transfer_id;
  TransferDetailTracker* tracker = nullptr;
};

struct ProgressEvent {
  enum class Kind : std::uint8_t { sent = 0, acknowledged = 1, file_finished = 2, waiting = 3 };
  Kind kind = Kind::sent;
  core::FileId file_id{};
  std::uint64_t bytes = 0;
  bool verified_not_written = false;
};
// Counts the event, reports sent/acknowledged counts at most every 125 ms (always the first
// time and once everything is acknowledged) and hands every event to the detail tracker, whose
// change is reported throttled (a rate reset at once).
void record_transfer_progress(Engine& engine, TransferProgress& progress, const ProgressEvent& event);

struct PayloadStats {
  std::uint64_t payload_bytes = 0;
  std::chrono::nanoseconds source_wait{};
  std::chrono::nanoseconds network{};
  std::chrono::nanoseconds ack_wait{};
  std::chrono::nanoseconds commit_wait{};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};
std::string format_send_timing(const PayloadStats& stats, std::string_view transfer_id);

// The code for a message the caller did not wait for. A peer's message key becomes our code
// only in the dotted form "area.reason" (at most 64 bytes); anything else is "transfer.peer_error".
std::string check_peer_response(const protocol::Payload& payload);
// The peer's message key as a code we store and log.
std::string peer_code(std::string_view message_key);

// Files whose FileCommit has left and whose FileResult is awaited, oldest first.
struct ResultWindow {
  std::deque<core::FileId> awaited;
};

// Reads the peer's replies until at most `chunks` chunks are in flight and at most `results`
// results are awaited. An acknowledgement of any chunk in flight is taken as it comes (16
// repeats tolerated per call); a FileResult only for the oldest file awaited once none of its
// chunks is in flight ("session.unexpected_peer_response" otherwise). A result that is neither
// committed nor verified ends the send with its error key ("transfer.file_failed" without one);
// any other message with check_peer_response's code.
asio::awaitable<CodeResult<void>> take_replies(Engine& engine, PeerLink link, ChunkWindow& window,
                                               ResultWindow& results, TransferProgress& progress, std::size_t chunks,
                                               std::size_t awaited);

// The fresh loop (groups of 4 files, channel of 4) and the resumed loop (one file at a time
// over its missing ranges, channel of 1). Codes only; the callers add the stage. `files` point
// into items that outlive the call.
asio::awaitable<CodeResult<void>> send_payload(Engine& engine, PeerLink link, std::string transfer_id,
                                               const std::vector<const core::ManifestItem*>& files,
                                               TransferProgress& progress);
asio::awaitable<CodeResult<void>> send_payload_resumed(Engine& engine, PeerLink link,
                                                       std::string transfer_id, const core::ResumePlan& plan,
                                                       TransferProgress& progress, PayloadStats& stats);

}  // namespace pelvane::ffi
