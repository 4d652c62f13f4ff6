#pragma once
// Blocking work of the sessions (files, hashing, the trust file, SQLite) runs on the session
// runtime's pool of 8 threads, never on its 2 I/O workers. A task runs its body exactly once
// and resumes its caller on the caller's executor.

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/context/code_failure.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::string_view kBlockingTaskFailed = "session.blocking_task";
inline constexpr std::string_view kBlockingTaskRanTwice = "[internal exception] blocking task ran twice.";

namespace detail {
// The runtime's blocking pool; null while no runtime runs. The runtime lives for the process.
asio::thread_pool* blocking_pool(Engine& engine);

// Guards the one run of a task's body: the second caller gets false.
class RunOnce {
 public:
  bool claim() { return !m_ran.exchange(true); }

 private:
  std::atomic<bool> m_ran{false};
};

template <class T>
CodeResult<T> blocking_failure(std::string_view code, std::string detail) {
  return fail(code_failure(code, std::move(detail)));
}

// Runs body once, turning an escaped exception into `code`.
template <class T, class Body>
CodeResult<T> run_body(RunOnce& once, Body& body, std::string_view code) {
  if (!once.claim()) return blocking_failure<T>(code, std::string(kBlockingTaskRanTwice));
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;  // the pool thread is being cancelled
  } catch (const std::exception& error) {
    return blocking_failure<T>(code, std::string("[internal exception] ") + error.what());
  } catch (...) {
    return blocking_failure<T>(code, "[internal exception] unknown");
  }
}
}  // namespace detail

namespace detail {
// Posts the body to the pool and completes on the caller's executor. Kept out of the
// coroutine: GCC 12 mishandles lambda captures initiated inside a coroutine frame.
template <class T, class Body>
auto post_blocking(asio::thread_pool& pool, asio::any_io_executor caller, Body body, std::string code) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<CodeResult<T>>)>(
      [&pool, caller = std::move(caller), body = std::move(body), code = std::move(code)](auto handler) mutable {
        auto once = std::make_shared<RunOnce>();
        asio::post(pool, [caller = std::move(caller), once, code = std::move(code), body = std::move(body),
                          handler = std::move(handler)]() mutable {
          std::optional<CodeResult<T>> outcome(run_body<T>(*once, body, code));
          asio::post(caller, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
        });
      },
      asio::use_awaitable);
}
}  // namespace detail

// Runs `body` (returning CodeResult<T>) on the blocking pool. Its failure is its own; an
// exception that escapes it gives `code` ("session.blocking_task" unless the step names its
// own); without a runtime: "session.not_running".
template <class T, class Body>
asio::awaitable<CodeResult<T>> run_blocking(Engine& engine, Body body,
                                            std::string_view code = kBlockingTaskFailed) {
  asio::thread_pool* pool = detail::blocking_pool(engine);
  if (pool == nullptr) co_return fail(code_failure("session.not_running"));
  auto caller = co_await asio::this_coro::executor;
  auto result = co_await detail::post_blocking<T>(*pool, std::move(caller), std::move(body), std::string(code));
  co_return std::move(*result);
}

}  // namespace pelvane::ffi
