#pragma once
// Starting the relay server's own tasks on the session runtime. The task reports nothing: it
// logs what it has to say; an escaped exception is dropped with the task.

#include <exception>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace pelvane::ffi::detail {

inline void spawn_relay_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
}

}  // namespace pelvane::ffi::detail
