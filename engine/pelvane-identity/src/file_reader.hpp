#pragma once
// Bounded whole-file reads for the small private files.

#include <optional>

#include "pelvane/base/bytes.hpp"

namespace pelvane::identity::detail {

// Reads at most limit + 1 bytes from fd (so that growth past the limit is seen).
// On failure returns nullopt with errno set.
std::optional<Bytes> read_bounded(int fd, std::size_t limit);

// Closes a file descriptor when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : m_fd(fd) {}
  ~FdGuard();
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace pelvane::identity::detail
