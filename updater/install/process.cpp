/*
 * Waits for a process known only by its number, and starts and supervises a child. wait_for_exit
 * polls process_alive; the pid from spawn goes to wait_healthy, which watches both the health file
 * and the child. Because waitpid sees only the caller's own children, wait_healthy must run in the
 * process that spawned the child. After it returns false the pid must not be used again.
 */
#include "install/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "lib/files.hpp"
#include "lib/flags.hpp"
#include "lib/text.hpp"

extern char** environ;

namespace pelvane::updater::install {

namespace {

constexpr std::size_t kMaxHealthBytes = 4096;

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override {
    // 250 ms becomes 0 s and 250000000 ns; nanosleep refuses a nanosecond part of a full second or
    // more.
    timespec rest{static_cast<time_t>(duration.count() / 1000),
                  static_cast<long>(duration.count() % 1000) * 1000000};
    // An interrupted nanosleep stores the time left in rest, so a signal neither shortens the
    // sleep nor restarts it.
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
};

// SIGKILL cannot be caught or ignored, so the blocking wait needs no cooperation from the child;
// the wait also keeps it from staying a zombie.
void stop(pid_t child) {
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// Zero is refused too, since kill() would take it as the caller's own process group.
bool process_alive(std::uint32_t pid) {
  // kill() takes a negative number as a process group.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH && errno != EPERM;
}

bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout, Clock& clock) {
  const auto deadline = clock.now() + timeout;
  // The process is checked before the deadline, so a zero time-out still gets one check. With 500
  // ms the checks fall at about 0, 200, 400 and 600 ms, and the last one gives up.
  while (process_alive(pid)) {
    if (clock.now() >= deadline) return false;
    clock.sleep(kExitPollInterval);
  }
  return true;
}

UpdateResult<pid_t> spawn(const std::filesystem::path& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // File actions run in the order they were added, so this closes what is left above the three
  // descriptors just opened.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::string program = executable.native();
  char* argv[] = {program.data(), nullptr};
  pid_t child = -1;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int error = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(UpdateError(UpdateCode::Io, error));
  return child;
}

// For build 42, a file holding "43\n" is healthy and "41\n" is not; a missing, oversized or
// unparsable file counts as not healthy yet.
bool healthy(const std::filesystem::path& health, std::uint64_t build) {
  auto content = read_file_up_to(health, kMaxHealthBytes + 1);
  if (!content || content->size() > kMaxHealthBytes || !valid_utf8(*content)) return false;
  const auto value = parse_decimal(trim_blank(*content));
  return value && *value >= build;
}

bool wait_healthy(pid_t child, const std::filesystem::path& health, std::uint64_t build,
                  std::chrono::milliseconds timeout, Clock& clock) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    // On this path the child keeps running and has not been reaped.
    if (healthy(health, build)) return true;
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    // It may have reported and exited since the check above.
    if (ended == child) return healthy(health, build);
    if (ended < 0 && errno != EINTR) {
      stop(child);
      return false;
    }
    if (clock.now() >= deadline) {
      stop(child);
      return false;
    }
    clock.sleep(kHealthPollInterval);
  }
}

}  // namespace pelvane::updater::install
