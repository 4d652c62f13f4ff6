#include "pelvane/context/runtime.hpp"

#include <system_error>

#include "pelvane/base/thread_name.hpp"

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
    return false;
  }
  return true;
}

}  // namespace pelvane::ffi
