/*
 * Builds FileError values and turns them into code strings and log lines. Each factory sets the
 * kind plus the fields that go with it, and file_error_code reduces the result to a shared code.
 * The receive logger uses the same mapping, so the code it writes is also the one it hands back.
 */
#include "pelvane/core/file_error.hpp"

#include <cerrno>

#include "pelvane/core/codes.hpp"

namespace pelvane::core {

FileError FileError::from_io(std::string_view operation, int sys_errno) {
  return from_io(operation, IoError::from_errno(sys_errno));
}

FileError FileError::from_io(std::string_view operation, IoError io) {
  FileError error;
  error.kind = Kind::Io;
  error.operation = std::string(operation);
  error.io = io;
  return error;
}

FileError FileError::unsafe(UnsafePathReason reason) {
  FileError error;
  error.kind = Kind::UnsafePath;
  error.reason = reason;
  return error;
}

// The three numbers are stored as given; neither the code mapping nor the log line below reads
// them.
FileError FileError::of(Kind kind, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  FileError error;
  error.kind = kind;
  error.a = a, error.b = b, error.c = c;
  return error;
}

std::string file_error_code(const FileError& error) {
  using K = FileError::Kind;
  switch (error.kind) {
    case K::Io:
      if (error.io.kind == IoErrorKind::PermissionDenied) return codes::kFilePermissionDenied;
      // The permission test comes first and looks at the classified kind, while a full disk is
      // recognised by the raw errno.
      if (error.io.sys_errno == ENOSPC) return codes::kFileDiskFull;
      return codes::kFileIo;
    case K::SourceNotRegular: return codes::kFileSourceNotRegular;
    case K::SourceChanged: return codes::kFileSourceChanged;
    case K::SourceIncomplete: return codes::kFileSourceIncomplete;
    case K::UnsafePath: return codes::kFileUnsafePath;
    case K::DestinationExists: return codes::kFileDestinationExists;
    case K::ChunkBeyondWritten:
    case K::ChunkOffsetOffGrid: return codes::kFileInvalidChunkOffset;
    case K::ChunkLengthMismatch: return codes::kFileInvalidChunkLength;
    case K::ChunkDigestMismatch: return codes::kFileChunkDigestMismatch;
    case K::DuplicateChunkConflict: return codes::kFileDuplicateChunkConflict;
    case K::DestinationIncomplete: return codes::kFileDestinationIncomplete;
    case K::FinalDigestMismatch: return codes::kFileFinalDigestMismatch;
  }
  // The switch has no default, so a compiler with switch warnings can point out an unhandled Kind;
  // a value without a case ends here.
  return codes::kFileIo;
}

std::string log_receive_file_step(const LogSink& log, std::string_view step, const FileError& error) {
  std::string code = file_error_code(error);
  // The key leaves out operation and errno, so failures differing only in those share one key
  // although their lines differ.
  std::string key = "RECV " + std::string(step) + " " + code;
  std::string line = "RECV " + std::string(step) + "_failed code=" + code;
  if (error.kind == FileError::Kind::Io) {
    line += " operation=" + error.operation + " kind=" + std::string(io_error_kind_name(error.io.kind)) +
            " errno=" + std::to_string(error.io.sys_errno);
  } else if (error.kind == FileError::Kind::UnsafePath) {
    line += " reason=" + std::string(unsafe_path_reason_name(error.reason));
  }
  log.log_throttled(key, line);
  return code;
}

}  // namespace pelvane::core
