#pragma once
// Running a process out of file descriptors on purpose: take every free number below the
// highest open descriptor, then lower the limit just above it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace pelvane::test_support {

// The numbers of this process's open descriptors.
inline std::vector<int> open_descriptor_numbers() {
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) open.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
  }
  return open;
}

// Takes every free descriptor below the highest open one; returns that highest one.
inline int fill_descriptor_holes() {
  const auto open = open_descriptor_numbers();
  const int highest = *std::max_element(open.begin(), open.end());
  for (int fd = 0; fd < highest; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDONLY);  // takes the lowest free number
  }
  return highest;
}

// Sets the limit `spare` above the highest open descriptor: after that many more, the next
// socket, accept or open fails with EMFILE. Returns the previous limit.
inline rlim_t limit_descriptors(int highest, rlim_t spare) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t previous = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(highest + 1) + spare;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return previous;
}

// Leaves no descriptor free: holes filled, the limit just above the highest, and whatever was
// closed meanwhile taken too. Returns the previous limit.
inline rlim_t exhaust_descriptors() {
  const rlim_t previous = limit_descriptors(fill_descriptor_holes(), 0);
  while (::open("/dev/null", O_RDONLY) >= 0) {
  }
  return previous;
}

inline void restore_descriptor_limit(rlim_t previous) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = previous;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace pelvane::test_support
