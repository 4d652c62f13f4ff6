#pragma once
// Starting detached work: a task on an executor or a thread of its own. Nobody waits for either,
// so an exception that escapes one is logged here, one line with the work's label, instead of
// vanishing.

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace pelvane::ffi {

// Where the failure line goes; any thread. Empty: nowhere.
using SpawnLog = std::function<void(std::string_view line)>;

// For the threads that carry the engine log itself: one line to stderr.
void log_to_stderr(std::string_view line);

// "TASK failed label=<label> error=<what>" / "THREAD failed ...".
std::string spawn_failure_line(std::string_view kind, std::string_view label, std::exception_ptr error);

// Runs the task on the executor (a strand stays a strand). The value of a task that returns one is
// dropped; an escaped exception is logged.
template <typename T>
void spawn_task(const asio::any_io_executor& executor, std::string label, asio::awaitable<T> task, SpawnLog log) {
  asio::co_spawn(executor, std::move(task),
                 [label = std::move(label), log = std::move(log)](std::exception_ptr error, auto&&...) {
                   if (!error || !log) return;
                   try {
                     log(spawn_failure_line("TASK", label, error));
                   } catch (const abi::__forced_unwind&) {
                     throw;  // the thread is being cancelled
                   } catch (...) {
                     // Nothing left to report to.
                   }
                 });
}

// Starts a detached thread named label (the kernel keeps 15 bytes) that runs body and logs an
// exception escaping it. A cancelled thread's unwind goes on. False when the system refuses the
// thread; body has not run then.
bool start_thread(std::string label, std::function<void()> body, SpawnLog log);

}  // namespace pelvane::ffi
