/*
 * Sorts errno values into kinds and turns a kind into its name for logs. The first step is a
 * switch that can fold several errno values into one kind; the second is a table indexed by the
 * enum's number. Both fall back to Uncategorized, so neither step has a failure result to handle.
 */
#include "pelvane/base/io_error_kind.hpp"

#include <array>
#include <cerrno>

namespace pelvane {

// InvalidData, WriteZero, UnexpectedEof and Other have no case here, so no errno value yields
// them.
IoErrorKind io_error_kind(int e) {
  switch (e) {
    case EPERM: case EACCES: return IoErrorKind::PermissionDenied;
    case ENOENT: return IoErrorKind::NotFound;
    case EINTR: return IoErrorKind::Interrupted;
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EDEADLK: return IoErrorKind::Deadlock;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENFILE: case EMFILE: return IoErrorKind::TooManyOpenFiles;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case EPIPE: return IoErrorKind::BrokenPipe;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so it lands here too; a case of its own
    // would be a duplicate label and not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINPROGRESS: return IoErrorKind::InProgress;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ENOSYS: case EOPNOTSUPP: return IoErrorKind::Unsupported;
    // Zero and unlisted values end here.
    default: return IoErrorKind::Uncategorized;
  }
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  // The order must match the enum's: EPIPE gives BrokenPipe, number 11, which picks the entry at
  // index 11. A new kind needs its name at the same position and a larger kIoErrorKindCount; a
  // missing name would leave an empty entry at the end, while a surplus one does not compile.
  static constexpr std::array<std::string_view, kIoErrorKindCount> kNames = {
      "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
      "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
      "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
      "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
      "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
      "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
      "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
      "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles", "Other",
      "Uncategorized"};
  auto index = static_cast<std::size_t>(kind);
  // The bound covers a number cast to the enum from outside its range.
  return index < kNames.size() ? kNames[index] : "Uncategorized";
}

}  // namespace pelvane
