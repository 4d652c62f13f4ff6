#include "pelvane/context/blocking.hpp"

#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"

namespace pelvane::ffi::detail {

asio::thread_pool* blocking_pool(DashboardEngine& engine) {
  std::lock_guard guard(engine.runtime_lock);
  return engine.runtime ? &engine.runtime->blocking_pool() : nullptr;
}

}  // namespace pelvane::ffi::detail
