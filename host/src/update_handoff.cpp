/*
 * Starts the update installer and reports how that went. After the early checks, apply runs two
 * detached threads: one spawns the installer and waits for it, the other polls for the hand-off
 * file to disappear. Both hold the same ReportOnce, so the first outcome reaches the completion
 * and the later one is dropped. g_handedOff carries a successful start over to later calls.
 */
#include "update_handoff.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <pelvane/base/thread_name.hpp>
#include <pelvane/platform/paths.hpp>

extern char** environ;

namespace pelvane::host::DesktopUpdateHandoff {

namespace fs = std::filesystem;

namespace {

// 200 checks with 50 ms after each give the watch about 10 seconds.
constexpr int kChecks = 200;
constexpr auto kCheckInterval = std::chrono::milliseconds(50);

// Set once an installer was started; the quit after "applyUpdate" must not start a second.
std::atomic<bool> g_handedOff{false};

// The lock covers only the flag, and the completion runs after it is released, so a slow
// completion does not hold up the other thread's report.
class ReportOnce {
 public:
  explicit ReportOnce(Completion completion) : m_completion(std::move(completion)) {}
  void report(std::optional<QString> value) {
    {
      std::lock_guard lock(m_mutex);
      if (m_reported) return;
      m_reported = true;
    }
    m_completion(std::move(value));
  }

 private:
  std::mutex m_mutex;
  bool m_reported = false;
  Completion m_completion;
};

// lstat does not follow links, so a dangling link counts as present; any error counts as absent.
bool fileExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// posix_spawn: a new session, stdio on /dev/null, no other descriptor, our environment.
std::optional<pid_t> spawnHelper(const fs::path& helper) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  bool ok = true;
  // File actions run in the child in the order added: descriptors 0 to 2 are opened first, then
  // everything from 3 up is closed.
  for (int fd = 0; fd < 3 && ok; ++fd) {
    ok = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  }
  ok = ok && ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  ok = ok && ::posix_spawnattr_setsigmask(&attributes, &none) == 0;
  ok = ok && ::posix_spawnattr_setsigdefault(&attributes, &all) == 0;
  // The signal mask and defaults set above take effect only with their flags. Without them the
  // installer would inherit this thread's blocked signals and the host's ignored ones.
  ok = ok && ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  std::string program = helper.string();
  char* argv[] = {program.data(), nullptr};
  if (ok) ok = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0;
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (!ok) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<fs::path> handoffPath(const HostPaths& paths) {
  if (!paths.support) return std::nullopt;
  return platform::update_handoff_path(*paths.support);
}

void apply(const HostPaths& paths, Completion completion) {
  if (g_handedOff.load()) {
    completion(std::nullopt);
    return;
  }
  const auto handoff = handoffPath(paths);
  if (!handoff || !fileExists(*handoff)) {
    completion(QStringLiteral("not_staged"));
    return;
  }
  const auto helper = updateHelper(paths);
  if (!helper) {
    completion(QStringLiteral("unavailable"));
    return;
  }
  auto guard = std::make_shared<ReportOnce>(std::move(completion));

  std::thread([guard, helper = *helper] {
    set_thread_name("pelvane-update-launch");
    const auto pid = spawnHelper(helper);
    if (!pid) {
      guard->report(QStringLiteral("unavailable"));
      return;
    }
    // Set before the report, so an apply that follows from the completion already sees it.
    g_handedOff.store(true);
    guard->report(std::nullopt);
    // Reaps the installer if it ends while we still run; it outlives us otherwise.
    int status = 0;
    // Only an interrupted wait is repeated; any other error ends the thread.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();

  std::thread([guard, handoff = *handoff] {
    set_thread_name("pelvane-update-watch");
    for (int check = 0; check < kChecks; ++check) {
      // Whoever removes the file, its absence counts as success unless the other thread has
      // already reported.
      if (!fileExists(handoff)) {
        guard->report(std::nullopt);
        return;
      }
      std::this_thread::sleep_for(kCheckInterval);
    }
    guard->report(QStringLiteral("unavailable"));
  }).detach();
}

}  // namespace pelvane::host::DesktopUpdateHandoff
