/*
 * Exercises the registry that turns file descriptors and directory leases into text locators, and
 * the resolution of locators through a watcher supplied by the host. Registry and watcher are
 * shared by the whole process, so the fixture clears both before and after each test. A source is
 * registered, claimed by an owner, and given up when that owner releases its claims; an unclaimed
 * file can be released directly. The last test covers a watcher that is absent, answers in time,
 * answers with something unusable, stays silent or answers too late.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/core/native_registry.hpp"
#include "test_support.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

class NativeRegistry : public ::testing::Test {
 protected:
  // Clears first as well, so that a test does not depend on what ran before it in the same
  // process.
  void SetUp() override {
    reset_native_registry_for_testing();
    clear_directory_files_watcher();
  }
  void TearDown() override {
    reset_native_registry_for_testing();
    clear_directory_files_watcher();
  }
  // Each call rewrites the same file "f". The descriptor belongs to the caller, which has to close
  // it.
  int open_file(const std::string& content) {
    test::write_file(m_dir / "f", content);
    return ::open((m_dir / "f").c_str(), O_RDONLY);
  }
  TempDir m_dir;
};

// stoull stops at the first character that is not a digit, so a locator with a suffix works too;
// text without digits after the prefix would throw.
std::uint64_t number_of(const std::string& locator) { return std::stoull(locator.substr(kNativeFdPrefix.size())); }

TEST_F(NativeRegistry, RegistersFilesWithIncreasingNumbers) {
  int fd = open_file("hello");
  auto first = register_native_file(fd);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size, 5u);
  auto second = register_native_file(fd);
  ASSERT_TRUE(second.ok());
  // Registering one descriptor twice gives two separate entries, not the first locator again.
  EXPECT_EQ(number_of(second->locator), number_of(first->locator) + 1);
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);  // the caller's descriptor stays open

  EXPECT_EQ(register_native_file(-1).error(), "selection.invalid_descriptor");
  int dir_fd = ::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(register_native_file(dir_fd).error(), "selection.unsupported_type");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(register_native_file(pipe_fds[0]).error(), "selection.unsupported_type");
  // A refused registration leaves the descriptor with the caller, still open, just as a successful
  // one does.
  EXPECT_GE(::fcntl(pipe_fds[0], F_GETFD), 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(dir_fd);

  auto opened = open_native_file(first->locator + ":content://x");
  ASSERT_TRUE(opened.ok());
  char buffer[5];
  EXPECT_EQ(::pread(*opened, buffer, 5, 0), 5);
  ::close(*opened);
  EXPECT_EQ(*embedded_durable_locator("native-fd:v1:7:content://x"), "content://x");
  // Only a suffix of a known form counts as a durable locator; other text gives no value, not an
  // error.
  EXPECT_FALSE(embedded_durable_locator("native-fd:v1:7:other").has_value());
  ::close(fd);
}

TEST_F(NativeRegistry, LimitUsesUpNumbers) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit is raised only where the hard limit allows it, and it stays raised for the rest
  // of the process.
  if (limit.rlim_cur < 1100 && limit.rlim_max >= 1100) {
    limit.rlim_cur = 1100;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  int fd = open_file("x");
  std::string last;
  for (std::size_t i = 0; i < kMaxNativeFiles; ++i) {
    auto r = register_native_file(fd);
    ASSERT_TRUE(r.ok());
    last = r->locator;
  }
  EXPECT_EQ(register_native_file(fd).error(), "selection.limit");
  release_native_file(last);
  auto next = register_native_file(fd);
  ASSERT_TRUE(next.ok());
  // The refused attempt used up a number as well: if the last entry had number N, the refusal took
  // N + 1 and this one gets N + 2. Releasing an entry does not make its number available again.
  EXPECT_EQ(number_of(next->locator), number_of(last) + 2);
  ::close(fd);
}

TEST_F(NativeRegistry, LeasesAndClaims) {
  std::string id64(64, 'a');
  // 64 characters is the longest lease id accepted, and 65 is refused. An underscore is refused as
  // well, while the hyphen in "lease-1" passes further down.
  EXPECT_TRUE(register_native_directory(id64).ok());
  EXPECT_EQ(register_native_directory(std::string(65, 'a')).error(), "selection.invalid_lease");
  EXPECT_EQ(register_native_directory("a_b").error(), "selection.invalid_lease");
  // One lease is held at a time, so even the same id is refused until the release below; without
  // that release, lease-1 could not be registered later.
  EXPECT_EQ(register_native_directory(id64).error(), "selection.limit");
  EXPECT_TRUE(release_native_directory("native-dir:v1:" + id64));
  EXPECT_FALSE(release_native_directory("native-dir-file:v1:nolease"));

  int fd = open_file("x");
  auto a = register_native_file(fd);
  auto b = register_native_file(fd);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(register_native_directory("lease-1").ok());
  std::vector<std::string> selection_a = {a->locator, "native-dir-file:v1:lease-1:doc"};
  EXPECT_TRUE(native_sources_available(selection_a));
  ASSERT_TRUE(claim_native_sources("A", selection_a).ok());
  // Claiming again for the same owner succeeds, so a repeated request does no harm.
  EXPECT_TRUE(claim_native_sources("A", selection_a).ok());
  // b comes first in the list and is free; the refusal is caused by a, which A holds. A claim that
  // took sources one by one would leave b with B.
  EXPECT_EQ(claim_native_sources("B", {b->locator, a->locator}).error(), "file.source_permission");
  // B got nothing: b is still unclaimed and can be released.
  release_native_file(b->locator);
  EXPECT_FALSE(native_sources_available({b->locator}));
  release_native_file(a->locator);  // claimed: stays
  EXPECT_TRUE(native_sources_available({a->locator}));
  // Dropping the claims also ends the registration that the direct release above could not remove.
  release_native_claims("A");
  EXPECT_FALSE(native_sources_available({a->locator}));
  // The lease is still listed under A after the file claims are gone, so the two have to be
  // released separately.
  EXPECT_EQ(release_directory_leases("A"), (std::vector<std::string>{"lease-1"}));
  ::close(fd);
}

TEST_F(NativeRegistry, HostResolution) {
  ASSERT_TRUE(register_native_directory("lease").ok());
  // No watcher is set yet, so there is nobody to ask and the call fails at once, even for a
  // registered lease.
  EXPECT_EQ(open_native_directory_file("native-dir-file:v1:lease:x").error(), "file.source_permission");
  EXPECT_EQ(open_scoped_reference("content://x").error(), "file.source_permission");
  EXPECT_EQ(open_scoped_reference("ios-scoped:v1:x").error(), "file.source_permission");

  int fd = open_file("resolved");
  // The watcher registers the file and answers from another thread, while the opening call waits.
  // The detached thread holds copies of the callback and the locator, so it uses nothing local to
  // the watcher call.
  set_directory_files_watcher(
      [fd](std::string, std::function<void(std::string)> answer) {
        auto registered = register_native_file(fd);
        std::thread([answer, locator = registered->locator] { answer(locator); }).detach();
      },
      [](std::string) {});
  auto opened = open_native_directory_file("native-dir-file:v1:lease:x");
  ASSERT_TRUE(opened.ok()) << opened.error();
  ::close(*opened);
  // The watcher would answer this too, but the lease "other" was not registered.
  EXPECT_EQ(open_native_directory_file("native-dir-file:v1:other:x").error(), "file.source_permission");

  // An answer must be a registry locator; a plain path is refused, so the host cannot have an
  // arbitrary path opened this way.
  set_directory_files_watcher([](std::string, std::function<void(std::string)> answer) { answer("/etc/passwd"); },
                              [](std::string) {});
  EXPECT_EQ(open_scoped_reference("content://x").error(), "file.source_permission");

  // A host that never answers: the wait is bounded.
  set_directory_files_watcher([](std::string, std::function<void(std::string)>) {}, [](std::string) {},
                              std::chrono::milliseconds(50));
  EXPECT_EQ(open_scoped_reference("content://x").error(), "file.source_permission");

  // An answer that arrives after the wait gave up leaves no registration behind.
  std::promise<void> gave_up;
  // The late thread waits on this signal, which is given only after the opening call has returned.
  // A plain delay could let the answer arrive within the 20 ms wait.
  std::shared_future<void> released = gave_up.get_future().share();
  std::thread late;
  std::string late_locator;
  set_directory_files_watcher(
      [&](std::string, std::function<void(std::string)> answer) {
        late = std::thread([&, answer] {
          released.wait();
          late_locator = register_native_file(fd)->locator;
          answer(late_locator);
        });
      },
      [](std::string) {}, std::chrono::milliseconds(20));
  EXPECT_EQ(open_scoped_reference("content://late").error(), "file.source_permission");
  gave_up.set_value();
  // late_locator is written by the other thread, so it must not be read before the join, which
  // also ensures that the answer has been delivered.
  late.join();
  EXPECT_FALSE(native_sources_available({late_locator}));
  ::close(fd);
}

}  // namespace
}  // namespace pelvane::core
