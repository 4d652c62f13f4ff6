#pragma once
// Starting the relay server's own tasks on the session runtime. The task reports nothing: it
// logs what it has to say; an escaped exception is dropped with the task.

#include <exception>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"

namespace pelvane::ffi::detail {

inline void spawn_relay_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
}

// The session runtime's executor; none before it runs.
inline std::optional<asio::any_io_executor> relay_runtime_executor(Engine& engine) {
  std::lock_guard guard(engine.runtime.lock);
  if (!engine.runtime.runtime) return std::nullopt;
  return engine.runtime.runtime->executor();
}

}  // namespace pelvane::ffi::detail
