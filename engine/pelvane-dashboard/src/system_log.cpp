#include "pelvane/dashboard/system_log.hpp"

#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <system_error>

#include "pelvane/base/thread_name.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/dashboard/diagnostics.hpp"

namespace pelvane::ffi {
namespace {

inline constexpr std::size_t kSystemLogQueueLines = 512;

std::atomic<DiagnosticsQueue*> g_queue{nullptr};
std::mutex g_install_lock;

void open_system_log() {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog(kSystemLogIdentity, LOG_PID, LOG_USER); });
}

void run_forwarder(DiagnosticsQueue& queue) {
  set_thread_name("pelvane-system-log");
  for (;;) {
    const std::vector<std::string> batch = queue.wait_and_take_all();
    if (batch.empty()) return;
    for (const auto& line : batch) ::syslog(LOG_INFO, "%s", line.c_str());
  }
}

}  // namespace

bool install_system_log_forwarder() {
  std::lock_guard guard(g_install_lock);
  if (g_queue.load(std::memory_order_acquire) != nullptr) return false;
  open_system_log();
  // Lives for the process: producers may hold the pointer at any time.
  auto* queue = new DiagnosticsQueue(kSystemLogQueueLines);
  // This thread carries the log to the system log: its own failure goes to stderr, not back into it.
  if (!start_thread("pelvane-system-log", [queue] { run_forwarder(*queue); }, log_to_stderr)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  g_queue.store(queue, std::memory_order_release);
  return true;
}

void forward_to_system_log(std::string_view line) {
  if (DiagnosticsQueue* queue = g_queue.load(std::memory_order_acquire)) queue->try_push(std::string(line));
}

void system_log_debug(std::string_view text) {
  open_system_log();
  ::syslog(LOG_DEBUG, "%.*s", static_cast<int>(text.size()), text.data());
}

void install_default_diagnostics() {
  install_system_log_forwarder();  // an installed one stays; that is no failure
  if (std::getenv(kBacktraceVariable) != nullptr) {
    system_log_debug(std::string(kBacktraceVariable) + " is already set; backtrace switch left alone");
    return;
  }
  ::setenv(kBacktraceVariable, "1", 0);
}

}  // namespace pelvane::ffi
