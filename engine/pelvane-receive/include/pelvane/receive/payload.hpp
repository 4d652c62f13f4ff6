#pragma once
// The receive payload stage: every chunk's digest is checked and its write runs on a blocking
// thread while the next messages are read (up to two writes of one file in flight, done in file
// order); written chunks are acknowledged only after a checkpoint made them durable (after 4
// chunks, 16 MiB or 2 s; one checkpoint runs beside the data flow; at most 8 chunks wait
// unacknowledged). Committed files are made durable in groups: a FileCommit joins the group
// while the sender's next message has already arrived, and the group is synced, renamed and
// recorded together before its FileResults go out in commit order, each after its file's
// acknowledgements; a sender that waits for each result gets groups of one. Runs inside the
// receive session's task on the connection's executor.

#include <chrono>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "pelvane/base/blake3.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/core/checkpoint.hpp"
#include "pelvane/core/part_file.hpp"
#include "pelvane/core/resume_plan.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/persistence.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::size_t kCheckpointChunks = 4;
inline constexpr std::uint64_t kCheckpointBytes = 16'777'216;
inline constexpr std::chrono::seconds kCheckpointAge{2};
// At most this many committed files are made durable together.
inline constexpr std::size_t kGroupFiles = 32;
// Chunk writes of one file in flight while the next chunks are read, each with its own buffer.
// Two, not more: writes in flight count against the sender's window of 8, so a third leaves a
// running checkpoint too little reading to overlap (slower to disk than two, measured).
inline constexpr std::size_t kWritesInFlight = 2;

// One file of a receive, from preparation (or a resume) to its commit.
struct ReceiveFileEntry {
  std::string relative_destination;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::optional<Digest> expected_digest;
  std::string part_name;  // the part file chosen or recorded for it, beside the destination
  bool overwrite = false;
  bool skip = false;
  bool skip_announced = false;
  bool already_complete = false;  // a resumed file that was completed before
  core::PartOpenMode open_mode = core::PartOpenMode::Create;
  std::uint64_t open_offset = 0;
  // Filled while the payload runs.
  core::PartSlot slot;
  std::uint64_t consumed = 0;  // skipped entry sent anyway: bytes checked so far
  // Made by the first chunk of a skipped entry: held inline, a hasher would cost every entry
  // of a large manifest about 2 KiB.
  std::unique_ptr<Blake3Hasher> hasher;
};

using ReceiveFileTable = std::unordered_map<core::FileId, ReceiveFileEntry, core::FileIdHash>;

// What the stage works with; all borrowed from the receive session.
struct PayloadContext {
  transport::SecureConnection& connection;
  protocol::SessionState& state;
  SessionMessageIds& ids;
  Engine& engine;
  std::string transfer_id;
  WireTransferId wire_id{};
  std::filesystem::path root;
  TransferDetailTracker* tracker = nullptr;
  std::uint64_t bytes_before = 0;
  std::uint64_t total_size = 0;
  bool special = false;  // text or clipboard
};

struct ReceiveTiming {
  std::chrono::steady_clock::time_point start{};
  std::chrono::nanoseconds network{0}, write{0}, checkpoint{0}, checkpoint_sync{0}, checkpoint_max{0}, commit{0},
      publish{0};
  std::uint64_t payload_bytes = 0;
  std::uint32_t checkpoint_count = 0;
};

// Receives until every file of the table is finished, then logs the timing line (also on
// failure) once no task of the stage runs any more. Failure: the first code.
asio::awaitable<CodeResult<void>> run_payload_stage(PayloadContext context, ReceiveFileTable table);

// The relative name after a commit under another file name: the old folder and the new name;
// none when the name is not UTF-8 or the result is not a valid relative path.
std::optional<std::string> renamed_relative_path(std::string_view relative, std::string_view file_name);

// "RECV timing transfer_id=... payload_bytes=... wall_ms=... mib_s=... ...".
std::string format_receive_timing(const ReceiveTiming& timing, std::string_view transfer_id,
                                  std::chrono::steady_clock::time_point now);


}  // namespace pelvane::ffi
