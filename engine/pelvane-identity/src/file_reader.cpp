/*
 * Reads a descriptor into one buffer until end of file or the buffer is full, and closes
 * descriptors at scope end.
 */
#include "file_reader.hpp"

#include <cerrno>

#include <unistd.h>

namespace pelvane::identity::detail {

std::optional<Bytes> read_bounded(int fd, std::size_t limit) {
  Bytes out(limit + 1);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any data arrived; retry at the same offset.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

FdGuard::~FdGuard() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace pelvane::identity::detail
