#pragma once
// FileError: the failure of a file-pipeline operation, its code table, the I/O error
// kinds that failure log lines name, and the engine-log hook the pipeline writes to.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pelvane/base/io_error_kind.hpp"
#include "pelvane/core/relative_path.hpp"

namespace pelvane::core {

// A system I/O error: the errno (0 when there is none) and its kind.
struct IoError {
  int sys_errno = 0;
  IoErrorKind kind = IoErrorKind::Other;
  static IoError from_errno(int e) { return {e, io_error_kind(e)}; }
};

struct FileError {
  enum class Kind : std::uint8_t {
    Io = 0,
    SourceNotRegular = 1,
    SourceChanged = 2,
    SourceIncomplete = 3,
    UnsafePath = 4,
    DestinationExists = 5,
    ChunkBeyondWritten = 6,
    ChunkOffsetOffGrid = 7,
    ChunkLengthMismatch = 8,
    ChunkDigestMismatch = 9,
    DuplicateChunkConflict = 10,
    DestinationIncomplete = 11,
    FinalDigestMismatch = 12,
  };
  Kind kind = Kind::Io;
  std::string operation;  // Io: the fixed label of the failing call
  IoError io;             // Io
  UnsafePathReason reason = UnsafePathReason::Empty;  // UnsafePath
  // Numeric payload, by kind: SourceIncomplete (expected, read); ChunkBeyondWritten (written, offset);
  // ChunkOffsetOffGrid (offset); ChunkLengthMismatch (offset, expected, actual); ChunkDigestMismatch and
  // DuplicateChunkConflict (offset); DestinationIncomplete (expected, actual).
  std::uint64_t a = 0, b = 0, c = 0;

  static FileError from_io(std::string_view operation, int sys_errno);
  static FileError from_io(std::string_view operation, IoError io);
  static FileError unsafe(UnsafePathReason reason);
  static FileError of(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0);
};

// The dotted code of a failure; the permission kind is checked before errno 28.
std::string file_error_code(const FileError& error);

// The engine log as the pipeline sees it: plain lines and throttled lines (key, line).
// Either member may be empty; the engine wires its own log in.
struct LogSink {
  std::function<void(std::string_view line)> line;
  std::function<void(std::string_view key, std::string_view line)> throttled;

  void log(std::string_view text) const {
    if (line) line(text);
  }
  void log_throttled(std::string_view key, std::string_view text) const {
    if (throttled) throttled(key, text);
    else if (line) line(text);
  }
};

// Logs "RECV {step}_failed code=..." (throttled under "RECV {step} {code}") and returns the code.
std::string log_receive_file_step(const LogSink& log, std::string_view step, const FileError& error);

}  // namespace pelvane::core
