#pragma once
// The session runtime: one io_context run by 2 worker threads, plus a pool of at most 8
// threads for blocking file and database work. Every session, inbound connection and relay
// task is spawned through it. The thread "pelvane-session" builds it (session/runtime.hpp) and
// it runs until the process ends.

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace pelvane::ffi {

inline constexpr int kRuntimeWorkerThreads = 2;
inline constexpr int kRuntimeBlockingThreads = 8;
inline constexpr std::size_t kHandshakePermits = 64;

class SessionRuntime {
 public:
  SessionRuntime();
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;
  ~SessionRuntime();

  asio::any_io_executor executor() { return m_context.get_executor(); }
  asio::io_context& context() { return m_context; }
  asio::thread_pool& blocking_pool() { return m_blocking; }
  // Starts the worker threads; false when the system refuses a thread.
  bool start_workers();

 private:
  asio::io_context m_context;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  asio::thread_pool m_blocking{kRuntimeBlockingThreads};
  std::vector<std::thread> m_workers;
};

class Engine;
// The engine's session runtime executor; none before it runs.
std::optional<asio::any_io_executor> runtime_executor(Engine& engine);

}  // namespace pelvane::ffi
