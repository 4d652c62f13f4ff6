#pragma once
// Processes of an install: waiting for the old application, starting a build, waiting for
// its health file. Time is read from and slept on a Clock, so tests can run the limits.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "lib/update_error.hpp"

namespace pelvane::updater::install {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The monotonic clock and a real sleep.
Clock& system_clock();

inline constexpr std::chrono::milliseconds kExitPollInterval{200};
inline constexpr std::chrono::milliseconds kHealthPollInterval{250};

// Whether kill(pid, 0) finds the process: ESRCH or EPERM mean ended, any other error running.
// A number beyond the range of process ids names no process.
bool process_alive(std::uint32_t pid);

// Polls every 200 ms until the process has ended (true) or the time-out has passed (false).
bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout, Clock& clock);

// Starts the executable with no arguments and the installer's environment, in a new session,
// with standard input, output and error on /dev/null and no other descriptor. Io on failure.
UpdateResult<pid_t> spawn(const std::filesystem::path& executable);

// Whether the health file holds, trimmed of white space, a decimal build number (an optional
// plus sign before it) not lower than build.
bool healthy(const std::filesystem::path& health, std::uint64_t build);

// Polls every 250 ms: true once healthy; false as soon as the child has ended, or when the
// time-out passes or the child cannot be asked (the child is then killed and reaped).
bool wait_healthy(pid_t child, const std::filesystem::path& health, std::uint64_t build,
                  std::chrono::milliseconds timeout, Clock& clock);

}  // namespace pelvane::updater::install
