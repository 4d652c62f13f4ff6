/*
 * Gives the address of the runtime's pool, read under the runtime lock, or null while no runtime
 * is stored.
 */
#include "pelvane/context/blocking.hpp"

#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"

namespace pelvane::ffi::detail {

asio::thread_pool* blocking_pool(Engine& engine) {
  std::lock_guard guard(engine.runtime.lock);
  return engine.runtime.runtime ? &engine.runtime.runtime->blocking_pool() : nullptr;
}

}  // namespace pelvane::ffi::detail
