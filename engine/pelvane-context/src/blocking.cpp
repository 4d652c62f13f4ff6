#include "pelvane/ffi/session/blocking.hpp"

#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/runtime.hpp"

namespace pelvane::ffi::detail {

asio::thread_pool* blocking_pool(DashboardEngine& engine) {
  std::lock_guard guard(engine.runtime_lock);
  return engine.runtime ? &engine.runtime->blocking_pool() : nullptr;
}

}  // namespace pelvane::ffi::detail
