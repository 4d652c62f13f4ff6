// The bridge runtime over an engine linked into this process: calls answered on ports, UI
// functions called by the engine and answered through the delivery entry point, the folder
// functions serving the native registry, and the argument buffers.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/bridge_runtime/linked.hpp"
#include "pelvane/core/native_registry.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/ffi/bridge/codec.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/ffi/bridge/ui_functions.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane::ffi::bridge {
namespace {

using bridge_runtime::Runtime;

// Drives the engine inside the test process: the one Runtime is bound to the linked entry points,
// call() sends a request and waits for its reply on a port, and functions 40 and 41 hand UI
// functions to the engine as handles. The engine later calls those functions, and publish() or the
// native registry shows what came of their answers. The runtime, the registered functions and the
// dashboard log are shared by the whole process, so a test has to take back what it registered and
// cannot expect an empty log.
Runtime& bound_runtime() {
  Runtime& runtime = Runtime::instance();
  runtime.bind(bridge_runtime::linked_entry_points());
  return runtime;
}

// Calls a function and waits for its one reply.
std::vector<std::uint8_t> call(std::int32_t id, const std::vector<std::uint8_t>& arguments) {
  Runtime& runtime = bound_runtime();
  std::promise<std::vector<std::uint8_t>> reply;
  // The port is opened before the call so that the answer finds a receiver. The promise takes one
  // value; a second reply would throw inside the receiver.
  const auto port = runtime.open_port(
      [&](const std::uint8_t* data, std::size_t length) { reply.set_value({data, data + length}); }, true);
  runtime.call(id, port, arguments);
  auto future = reply.get_future();
  // An ASSERT cannot be used in a function that returns a value. The receiver refers to the local
  // promise, so the function must not return before the reply is there.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

// Handles are written one after the other without a count in front, so two of them make 16 bytes.
std::vector<std::uint8_t> handle_arguments(std::initializer_list<std::uint64_t> handles) {
  Writer w;
  for (auto handle : handles) w.put_fixed(handle);
  return {w.data(), w.data() + w.size()};
}

// The form of a UI function's successful answer: a zero byte, then the value. A failure starts
// with 1 instead.
std::vector<std::uint8_t> text_answer(const std::string& text) {
  Writer w;
  w.put_fixed<std::uint8_t>(0);
  write_value(w, text);
  return {w.data(), w.data() + w.size()};
}

// Polls for about five seconds, 500 rounds of 10 ms. The check runs once more at the end, so it
// must be repeatable and its condition must stay true once reached.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 500 && !check(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return check();
}

// Searches the log of the whole process, so a line from an earlier test or step matches too. A
// check that something is absent has to come before the first step that logs it.
bool log_has(std::string_view text) {
  for (const auto& line : dashboard_log_lines(process_dashboard())) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Turns the callback into a return value. Waiting here also keeps the locals alive that both
// callbacks refer to.
PublishOutcome publish(const std::string& path, bool album, bool* album_read = nullptr) {
  std::promise<PublishOutcome> outcome;
  publish_received_file(
      path,
      [&] {
        // Records that the engine asked for the preference at all, which a returned value alone
        // would not show.
        if (album_read) *album_read = true;
        return album;
      },
      [&](PublishOutcome o) { outcome.set_value(std::move(o)); });
  return outcome.get_future().get();
}

// The steps build on each other: a publish goes to the function most recently handed over through
// 41.
TEST(BridgeRuntime, UiFunctionCalledAndAnswered) {
  Runtime& runtime = bound_runtime();
  std::vector<std::uint8_t> seen_arguments;
  const auto saved = runtime.register_ui_function([&](const std::uint8_t* data, std::size_t length) {
    seen_arguments.assign(data, data + length);
    return text_answer("saved");
  });
  // Counted with the first function already registered. If this is 1, registering the second makes
  // it 2, and it returns to 1 once the engine has dropped the first.
  const std::size_t held = runtime.ui_function_count();
  EXPECT_EQ(call(41, handle_arguments({saved})), std::vector<std::uint8_t>{0});

  PublishOutcome outcome = publish("/r/a.jpg", true);
  EXPECT_TRUE(outcome.published);
  EXPECT_EQ(outcome.code.code, "saved");
  EXPECT_TRUE(outcome.code.album);
  // The function receives the path, the album preference and one more flag, in this order and with
  // nothing in between.
  Writer expected;
  write_value(expected, std::string("/r/a.jpg"));
  write_value(expected, true);
  write_value(expected, false);
  EXPECT_EQ(seen_arguments, std::vector<std::uint8_t>(expected.data(), expected.data() + expected.size()));
  // An answer of "saved" leaves no log line. This has to be checked before the next publish, which
  // does log one.
  EXPECT_FALSE(log_has("RECV publish"));

  // A second registration replaces the first, which the engine then drops.
  const auto moved = runtime.register_ui_function(
      [](const std::uint8_t*, std::size_t) { return text_answer("moved"); });
  EXPECT_EQ(call(41, handle_arguments({moved})), std::vector<std::uint8_t>{0});
  // The engine's release of the old handle may arrive after the reply to 41, hence the polling.
  EXPECT_TRUE(eventually([&] { return runtime.ui_function_count() == held; }));
  outcome = publish("/r/b", false);
  EXPECT_EQ(outcome.code.code, "moved");
  EXPECT_TRUE(log_has("RECV publish result=moved album=false"));

  // A failing or malformed answer fails the caller with the UI's text.
  const auto failing = runtime.register_ui_function([](const std::uint8_t*, std::size_t) {
    Writer w;
    w.put_fixed<std::uint8_t>(1);
    write_value(w, std::string("disk full"));
    return std::vector<std::uint8_t>(w.data(), w.data() + w.size());
  });
  EXPECT_EQ(call(41, handle_arguments({failing})), std::vector<std::uint8_t>{0});
  outcome = publish("/r/c", false);
  EXPECT_EQ(outcome.failure, "the UI function failed: disk full");
  // A complete answer followed by one spare byte: the engine has to use up all of it, or the call
  // fails.
  const auto trailing = runtime.register_ui_function([](const std::uint8_t*, std::size_t) {
    auto answer = text_answer("saved");
    answer.push_back(0);
    return answer;
  });
  EXPECT_EQ(call(41, handle_arguments({trailing})), std::vector<std::uint8_t>{0});
  EXPECT_TRUE(publish("/r/d", false).failure.starts_with("argument bytes written and read differ"));

  // Without a publish function the album preference is never read.
  clear_publish_function_for_testing();
  // The preference is passed as a function so that it is read on demand; with nobody to publish
  // to, the flag must stay false.
  bool album_read = false;
  outcome = publish("/r/e", true, &album_read);
  EXPECT_FALSE(outcome.published);
  EXPECT_FALSE(album_read);
  EXPECT_TRUE(log_has("RECV publish result=no_adapter"));
}

// There is nothing to compare: the test passes when both deliveries return.
TEST(BridgeRuntime, AnswerForAnUnknownCallNumberIsDiscarded) {
  bound_runtime();
  std::uint8_t* buffer = pelvane_buffer_alloc(6);
  // A well-formed answer, success and the text "x" with length 1. The size is given because the
  // zero bytes would end a string copy at once.
  std::memcpy(buffer, "\x00\x01\x00\x00\x00x", 6);
  // The buffer passes to the engine with this call, so the test does not free it.
  pelvane_deliver_callback_result(987654, buffer, 6, 6);  // released, nobody called
  pelvane_deliver_callback_result(987655, pelvane_buffer_alloc(0), 0, 0);
}

TEST(BridgeRuntime, FolderFunctionsServeTheNativeRegistry) {
  Runtime& runtime = bound_runtime();
  test_support::TempDir dir;
  const auto file = dir / "inside.txt";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
  }
  // Guards the two lists and the prepared answer, which the UI functions and the test body share.
  std::mutex lock;
  std::vector<std::string> opened;
  std::vector<std::string> released;
  std::string open_answer = "file";
  auto read_text = [](const std::uint8_t* data, std::size_t length) {
    return *decode<std::string>(std::vector<std::uint8_t>(data, data + length));
  };
  // The host opens the file and registers its descriptor, as it would through function 23.
  const auto open = runtime.register_ui_function([&](const std::uint8_t* data, std::size_t length) {
    std::lock_guard guard(lock);
    opened.push_back(read_text(data, length));
    // Any other value than "file" is sent back as the locator itself, which lets the test choose a
    // wrong answer later.
    if (open_answer != "file") return text_answer(open_answer);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // The test closes its descriptor right after this, yet the content is read later, so the
    // registry has to hold one of its own.
    auto registered = core::register_native_file(fd);
    ::close(fd);
    return text_answer(registered ? registered->locator : "");
  });
  const auto release = runtime.register_ui_function([&](const std::uint8_t* data, std::size_t length) {
    std::lock_guard guard(lock);
    released.push_back(read_text(data, length));
    Writer w;
    w.put_fixed<std::uint8_t>(0);
    write_value(w, true);
    return std::vector<std::uint8_t>(w.data(), w.data() + w.size());
  });
  // The order counts: the first handle opens files, the second is told about released leases.
  ASSERT_EQ(call(40, handle_arguments({open, release})), std::vector<std::uint8_t>{0});
  ASSERT_TRUE(core::register_native_directory("lease-7").ok());

  // The locator names the lease and the file within it. The function above records it but opens
  // the prepared file whatever it says.
  const std::string locator = "native-dir-file:v1:lease-7:inside.txt";
  auto fd = core::open_native_directory_file(locator);
  ASSERT_TRUE(fd.ok()) << fd.error();
  // Eight zeroed bytes for five read, so the text is still terminated for the comparison below.
  // Reading at offset 0 does not depend on the descriptor's position.
  char content[8] = {};
  EXPECT_EQ(::pread(*fd, content, sizeof content, 0), 5);
  ::close(*fd);
  EXPECT_STREQ(content, "hello");

  // An answer that is not a file locator fails the source.
  {
    std::lock_guard guard(lock);
    // A directory's locator is well formed but does not name a file, so the source must be
    // refused.
    open_answer = "native-dir:v1:lease-7";
  }
  auto refused = core::open_native_directory_file(locator);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "file.source_permission");

  core::notify_lease_released("lease-7");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return released == std::vector<std::string>{"lease-7"};
  }));
  std::lock_guard guard(lock);
  // The locator appears twice, for the successful and the refused attempt: the second one asked
  // the UI again.
  EXPECT_EQ(opened, (std::vector<std::string>{locator, locator}));
  // The registered functions refer to locals of this test, so the watcher must not outlive it.
  core::clear_directory_files_watcher();
}

TEST(BridgeRuntime, SynchronousDispatcherAnswersUnknownFunction) {
  Runtime& runtime = bound_runtime();
  std::promise<std::vector<std::uint8_t>> reply;
  const auto port = runtime.open_port(
      [&](const std::uint8_t* data, std::size_t length) { reply.set_value({data, data + length}); }, true);
  // Dispatched directly, since call() takes the other route, where 11 is a known function. The
  // four spare argument bytes are not what the reply complains about.
  pelvane_dispatch_sync(11, port, pelvane_buffer_alloc(4), 4, 0);
  Writer expected;
  expected.put_fixed<std::uint8_t>(3);
  write_value(expected, std::string("unknown bridge function 11"));
  EXPECT_EQ(reply.get_future().get(), std::vector<std::uint8_t>(expected.data(), expected.data() + expected.size()));
}

TEST(BridgeRuntime, ArgumentBuffersAreZeroFilledAndKeepTheirBytes) {
  std::uint8_t* empty = pelvane_buffer_alloc(0);
  EXPECT_NE(empty, nullptr);
  pelvane_buffer_free(empty, 0);
  std::uint8_t* buffer = pelvane_buffer_alloc(8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], 0);
  std::memcpy(buffer, "abcdefgh", 8);
  // The returned pointer replaces the old one, which must not be used after a resize.
  buffer = pelvane_buffer_resize(buffer, 8, 16);
  EXPECT_EQ(std::memcmp(buffer, "abcdefgh", 8), 0);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(buffer[i], 0);
  buffer = pelvane_buffer_resize(buffer, 16, 3);
  EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
  pelvane_buffer_free(buffer, 3);
  pelvane_buffer_free(pelvane_buffer_resize(pelvane_buffer_alloc(0), 0, 5), 5);
}

// A host that passes 0 as the length still gets its buffers back (the sanitizer build's leak
// check sees the same).
TEST(BridgeRuntime, BufferFreeIgnoresTheLengthItIsGiven) {
  constexpr int kBuffers = 1000;
  // Below glibc's default threshold for mapping blocks separately, so these buffers are counted in
  // uordblks.
  constexpr std::int32_t kSize = 64 * 1024;
  const auto in_use = [] { return mallinfo2().uordblks; };
  const std::size_t before = in_use();
  for (int i = 0; i < kBuffers; ++i) {
    std::uint8_t* buffer = pelvane_buffer_alloc(kSize);
    ASSERT_NE(buffer, nullptr);
    buffer[kSize - 1] = 1;
    // Neither 0 nor -1 is the true length; the engine has to know the size by itself.
    pelvane_buffer_free(buffer, i % 2 == 0 ? 0 : -1);
  }
  const std::size_t after = in_use();
  // Keeping every buffer would add 65,536,000 bytes, keeping one half 32,768,000. The limit of
  // 16,384,000 catches both and leaves room for unrelated allocations.
  EXPECT_LT(after, before + std::size_t{kBuffers} * kSize / 4) << "bytes in use grew by " << after - before;
}

TEST(BridgeRuntime, ContentHashMismatchNamesBothValues) {
  const auto bound = bridge_runtime::open_engine_library(PELVANE_FFI_LIBRARY, 12345);
  ASSERT_FALSE(bound.ok());
  EXPECT_NE(bound.error().find("this side 12345, engine " + std::to_string(kContentHash)), std::string::npos)
      << bound.error();
  // The same file opens with the right hash, so the refusal above came from the hash and not from
  // loading the library.
  EXPECT_TRUE(bridge_runtime::open_engine_library(PELVANE_FFI_LIBRARY, kContentHash).ok());
}

}  // namespace
}  // namespace pelvane::ffi::bridge
