#pragma once
// Runs asio coroutines to completion on a test's own io_context.

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace pelvane::test_support {

template <class T>
asio::awaitable<void> store_into(std::optional<T>& out, asio::awaitable<T> task) {
  out.emplace(co_await std::move(task));
}

// Runs the coroutine on ctx until it finishes and returns its value.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(ctx, store_into(out, std::move(task)), asio::detached);
  ctx.restart();
  while (!out) ctx.run_one();
  return std::move(*out);
}

// Runs two coroutines concurrently on ctx and returns both values.
template <class A, class B>
std::pair<A, B> run_both(asio::io_context& ctx, asio::awaitable<A> a, asio::awaitable<B> b) {
  std::optional<A> out_a;
  std::optional<B> out_b;
  asio::co_spawn(ctx, store_into(out_a, std::move(a)), asio::detached);
  asio::co_spawn(ctx, store_into(out_b, std::move(b)), asio::detached);
  ctx.restart();
  while (!out_a || !out_b) ctx.run_one();
  return {std::move(*out_a), std::move(*out_b)};
}

}  // namespace pelvane::test_support
