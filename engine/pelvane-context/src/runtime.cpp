/*
 * Runs the session I/O context on named worker threads. A work guard keeps run() from returning
 * while idle; destruction drops it, stops the context, joins the workers and then the blocking
 * pool.
 */
#include "pelvane/context/runtime.hpp"

#include <mutex>
#include <system_error>

#include "pelvane/base/thread_name.hpp"
#include "pelvane/context/engine.hpp"

namespace pelvane::ffi {

SessionRuntime::SessionRuntime() : m_work(asio::make_work_guard(m_context)) {}

SessionRuntime::~SessionRuntime() {
  m_work.reset();
  m_context.stop();
  for (auto& worker : m_workers) {
    if (worker.joinable()) worker.join();
  }
  m_blocking.join();
}

bool SessionRuntime::start_workers() {
  try {
    for (int i = 0; i < kRuntimeWorkerThreads; ++i) {
      m_workers.emplace_back([this] {
        set_thread_name("pelvane-session-worker");
        m_context.run();
      });
    }
  } catch (const std::system_error&) {
    // Workers started before the failure stay in m_workers, and the destructor joins them.
    return false;
  }
  return true;
}

std::optional<asio::any_io_executor> runtime_executor(Engine& engine) {
  std::lock_guard guard(engine.runtime.lock);
  if (!engine.runtime.runtime) return std::nullopt;
  return engine.runtime.runtime->executor();
}

}  // namespace pelvane::ffi
