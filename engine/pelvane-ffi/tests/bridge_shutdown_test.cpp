// The post-function slot and the holders of the UI runtime, with plain post functions: after the
// last holder lets go nothing more is posted until a new registration; refused and accepted posts
// each free a message exactly once (the sanitizer build checks both).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/dispatcher.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/ffi/bridge/ui_functions.hpp"
#include "pelvane/testing/temp_dir.hpp"
#include "pelvane_ffi.h"

namespace pelvane::ffi::bridge {
namespace {

std::mutex g_lock;
std::map<std::int64_t, int> g_received;

bool accept_and_finalise(std::int64_t port, PelvaneMessage* message) {
  {
    std::lock_guard lock(g_lock);
    ++g_received[port];
  }
  message->finalizer(message->finalizer_context, message->data);
  return true;
}

bool refuse(std::int64_t port, PelvaneMessage*) {
  std::lock_guard lock(g_lock);
  ++g_received[port];
  return false;
}

int received(std::int64_t port) {
  std::lock_guard lock(g_lock);
  return g_received[port];
}

void call_engine_version(std::int64_t port) {
  pelvane_dispatch(11, port, pelvane_buffer_alloc(0), 0, 0);
  wait_for_idle_workers();
}

TEST(BridgeShutdown, NothingPostedAfterTheLastHolderUntilANewRegistration) {
  pelvane_register_post_function(&accept_and_finalise);
  auto first = pelvane_new_shutdown_callback();
  auto second = pelvane_new_shutdown_callback();

  call_engine_version(1);
  EXPECT_EQ(received(1), 1);

  first();
  call_engine_version(2);
  EXPECT_EQ(received(2), 1) << "one holder is left";

  second();
  call_engine_version(3);
  EXPECT_EQ(received(3), 0) << "discarded after the last holder";

  // A UI function call after the shutdown fails at once instead of waiting for ever.
  const std::uint64_t handle = new_handle(4, nullptr);
  auto function = take_over_handle(handle);
  ASSERT_NE(function, nullptr);
  std::string failure;
  call_ui_function(*function, Writer(), [&](UiAnswer answer) { failure = answer ? "answered" : answer.error(); });
  EXPECT_EQ(failure, "the UI runtime has shut down");
  function.reset();
  EXPECT_EQ(received(4), 0) << "the dropped handle is discarded too";

  pelvane_register_post_function(&accept_and_finalise);
  call_engine_version(5);
  EXPECT_EQ(received(5), 1);
}

TEST(BridgeShutdown, RefusedPostsAreFreedByTheEngine) {
  pelvane_register_post_function(&refuse);
  for (int i = 0; i < 3; ++i) call_engine_version(10);
  // Malformed calls are answered from the calling thread, refused the same way.
  std::uint8_t* buffer = pelvane_buffer_alloc(1);
  pelvane_dispatch(11, 11, buffer, 1, 1);
  EXPECT_EQ(received(10), 3);
  EXPECT_EQ(received(11), 1);
  // A refused UI function call fails at once and leaves nothing pending.
  auto function = take_over_handle(new_handle(12, nullptr));
  std::string failure;
  call_ui_function(*function, Writer(), [&](UiAnswer answer) { failure = answer ? "answered" : answer.error(); });
  EXPECT_EQ(failure, "the UI did not take the call of its function");
  pelvane_register_post_function(nullptr);
  call_engine_version(13);  // no post function at all: freed as well
}

// Set by the host just before it exits; a post after it would reach a torn-down UI.
std::atomic<bool> g_host_exiting{false};

bool fail_after_exit(std::int64_t, PelvaneMessage* message) {
  if (g_host_exiting.load()) std::_Exit(5);
  message->finalizer(message->finalizer_context, message->data);
  return true;
}

// A host that exits without calling its shutdown callback: the library's own objects go away
// without posting to it.
TEST(BridgeShutdown, NothingIsPostedWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pelvane_register_post_function(&fail_after_exit);
        (void)pelvane_new_shutdown_callback();
        watch_receive_files(take_over_handle(new_handle(20, nullptr)));
        watch_dashboard(std::make_shared<StreamSink>(21));
        wait_for_idle_workers();
        g_host_exiting = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

#ifdef PELVANE_BRIDGE_EXIT_RACE
// A host that cancels the threads inside its post function while it exits, 100 times over:
// each run ends by itself, none is taken down by a cancellation the engine swallowed.
TEST(BridgeShutdown, ThreadsCancelledWhileTheHostExitsEndCleanly) {
  constexpr int kRuns = 100;
  pelvane::test_support::TempDir dir;
  const std::string errors = (dir.path() / "stderr").string();
  int exited = 0;
  int killed = 0;
  std::string first_failure;
  for (int run = 0; run < kRuns; ++run) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char program[] = PELVANE_BRIDGE_EXIT_RACE;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++exited;
      continue;
    }
    if (WIFSIGNALED(status)) ++killed;
    if (first_failure.empty()) {
      std::ifstream in(errors);
      std::ostringstream text;
      text << in.rdbuf();
      first_failure = "run " + std::to_string(run) + ": " +
                      (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                           : "exit " + std::to_string(WEXITSTATUS(status))) +
                      "\n" + text.str();
    }
  }
  EXPECT_EQ(killed, 0) << first_failure;
  EXPECT_EQ(exited, kRuns) << first_failure;
}
#endif

}  // namespace
}  // namespace pelvane::ffi::bridge
