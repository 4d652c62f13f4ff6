#pragma once
// Plain descriptor writes shared by the dashboard's record and diagnostics files.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace pelvane::ffi::detail {

// Writes every byte, retrying after signals; false with errno set on the first failure.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace pelvane::ffi::detail
