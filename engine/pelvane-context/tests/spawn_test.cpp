/*
 * Checks that a coroutine or thread whose body throws leaves one log line with its label and the
 * exception text, and that a coroutine returning normally adds none. Both tests hand a Lines sink
 * to spawn_task or start_thread and compare the collected lines exactly. The coroutine test does
 * its work inside context.run(), while the thread test has to wait for its line to arrive from
 * another thread.
 */
#include "pelvane/context/spawn.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

namespace pelvane::ffi {
namespace {

class Lines {
 public:
  SpawnLog sink() {
    // The closure keeps a bare pointer to this object, so a Lines must outlive whatever logs
    // through it.
    return [this](std::string_view line) {
      std::lock_guard guard(m_lock);
      m_lines.emplace_back(line);
      m_changed.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock guard(m_lock);
    // Lines logged before the call count too. After 30 seconds the lines so far are returned, so a
    // missing one fails the comparison instead of hanging the test.
    m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_lines.size() >= count; });
    return m_lines;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
};

asio::awaitable<void> fail_with(std::string what) {
  throw std::runtime_error(what);
  // Never reached, but its presence makes this a coroutine; a plain function would throw at the
  // call, before spawn_task is entered.
  co_return;
}

asio::awaitable<int> fail_with_value() {
  throw std::runtime_error("no value");
  co_return 1;
}

asio::awaitable<void> finish(bool& ran) {
  ran = true;
  co_return;
}

TEST(SpawnTask, FailedTasksLogOneLineWithTheirLabel) {
  asio::io_context context;
  Lines lines;
  bool ran = false;
  spawn_task(asio::make_strand(context), "send-one", fail_with("disk gone"), lines.sink());
  spawn_task(context.get_executor(), "count", fail_with_value(), lines.sink());
  spawn_task(context.get_executor(), "quiet", finish(ran), lines.sink());
  context.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(lines.wait_for(2), (std::vector<std::string>{"TASK failed label=send-one error=disk gone",
                                                         "TASK failed label=count error=no value"}));
}

TEST(StartThread, AnEscapedExceptionLogsOneLineAndTheThreadIsNamed) {
  Lines lines;
  std::mutex lock;
  std::string seen_name;
  ASSERT_TRUE(start_thread(
      "pelvane-removal-probe",
      [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
          std::lock_guard guard(lock);
          seen_name = name;
        }
        throw std::runtime_error("probe broke");
      },
      lines.sink()));
  ASSERT_TRUE(start_thread("pelvane-quiet", [] {}, lines.sink()));
  EXPECT_EQ(lines.wait_for(1), (std::vector<std::string>{"THREAD failed label=pelvane-removal-probe error=probe broke"}));
  std::lock_guard guard(lock);
  // The "pelvane-" prefix shortens to "pv-", and "pv-removal-probe" has 16 characters, one more
  // than Linux keeps beside the terminating null.
  EXPECT_EQ(seen_name, "pv-removal-prob");
}

}  // namespace
}  // namespace pelvane::ffi
