#pragma once
// The session runtime: the thread "pelvane-session" owns one io_context run by 2 worker
// threads, plus a pool of at most 8 threads for blocking file and database work. Every
// session, inbound connection and relay task is spawned through it. It runs until the process
// ends.

#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "pelvane/ffi/code_failure.hpp"
#include "pelvane/transport/settings.hpp"

namespace pelvane::ffi {

class DashboardEngine;

inline constexpr int kRuntimeWorkerThreads = 2;
inline constexpr int kRuntimeBlockingThreads = 8;
inline constexpr std::chrono::seconds kRuntimeStartWait{5};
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

// Starts "pelvane-session" with the bound, still blocking listening socket (owned) and the
// server TLS configuration, and waits at most 5 seconds for its runtime. Failures:
// "session.thread_start", "session.runtime_timeout", "session.runtime_start" or the
// "transport.*" code of the listener's adoption.
// A negative listen_fd starts the runtime without a listener. Then spawns the session supervisor.
CodeResult<void> start_session_runtime(const std::shared_ptr<DashboardEngine>& engine,
                                       transport::TlsConfig server_config, int listen_fd);

// The supervisor: one maintenance pass every second or when the maintenance signal fires.
asio::awaitable<void> run_session_supervisor(std::shared_ptr<DashboardEngine> engine);

// Tests: the session thread waits this long before it builds the runtime (0: no wait).
void set_bootstrap_delay_for_testing(std::chrono::milliseconds delay);

}  // namespace pelvane::ffi
