#pragma once
// Kinds of system I/O errors, named in log lines and failure texts beside the errno.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelvane {

// In the order of their names (numbered from 0).
enum class IoErrorKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable, NetworkUnreachable,
  ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown, BrokenPipe, AlreadyExists,
  WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop,
  StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress,
  TooManyOpenFiles, Other, Uncategorized,
};

inline constexpr std::size_t kIoErrorKindCount = 43;

// The kind of an errno value; Uncategorized for one without a kind.
IoErrorKind io_error_kind(int sys_errno);
std::string_view io_error_kind_name(IoErrorKind kind);

}  // namespace pelvane
