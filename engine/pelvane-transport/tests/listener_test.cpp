/*
 * Checks four things: how a raw socket becomes a listener, what a permit wait returns when a
 * control request competes with it, what an accept returns in the same contest, and how broadcast
 * tickets wait. The ListenerTest cases share the fixture's io_context and pass one coroutine at a
 * time to run, so what was queued, released or closed beforehand decides the outcome. Destroying
 * the control queue's sender is what lets the receiver report the end. The last test instead keeps
 * two worker threads running one context, so notifications and deadlines can truly overlap.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "pelvane/transport/listener.hpp"
#include "test_support.hpp"

namespace pelvane::transport {
namespace {

using testing::run;

// The port stays zero from the value initialisation, so the kernel picks a free one and tests do
// not compete for a fixed number. The caller owns the descriptor until it is handed to
// adopt_listener.
int bound_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  return fd;
}

// F_GETFD fails on a closed descriptor. The answer only holds until the number is reused, so ask
// before opening anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class ListenerTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  TlsConfig config = testing::engine_tls_configs().server;
};

TEST_F(ListenerTest, AdoptionChecksTimeoutsAndClosesTheSocket) {
  int fd = bound_socket();
  // Both durations are zero, and the handshake timeout is the one reported. Adoption takes the
  // descriptor even when it fails, so the caller must not close it again.
  auto adopted = adopt_listener(ctx.get_executor(), fd, config, Duration{}, Duration{});
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().field, "handshake_timeout");
  EXPECT_FALSE(is_open(fd));

  fd = bound_socket();
  adopted = adopt_listener(ctx.get_executor(), fd, config, Duration::from_secs(10), Duration::from_secs(120));
  ASSERT_TRUE(adopted.ok());
  // The listener holds the very descriptor it was given, not a duplicate.
  EXPECT_EQ(adopted->native_handle(), fd);
  auto local = listener_local_addr(*adopted);
  ASSERT_TRUE(local.ok());
  // The socket was bound to port 0, so a nonzero port here must have been read back from the
  // kernel.
  EXPECT_NE(local->port, 0);
}

TEST_F(ListenerTest, PermitRacePrefersTheControlQueue) {
  auto permits = AsyncSemaphore::create(1);
  auto [sender, receiver] = make_listener_control_queue();
  // A request is queued while the single permit is also free, so the first acquire has two ready
  // outcomes and must return the request.
  ASSERT_TRUE(sender.try_send({std::uint16_t{4000}, {}}));
  EXPECT_FALSE(sender.try_send({std::nullopt, {}}));  // capacity one

  auto first = run(ctx, acquire_handshake_permit(*permits, receiver));
  ASSERT_TRUE(std::holds_alternative<ListenerControlRequest>(first));
  EXPECT_EQ(std::get<ListenerControlRequest>(first).preferred_port, 4000);

  // The queue is now empty but its sender is alive, so only the permit is ready. Holding it takes
  // the count from 1 to 0, and the release brings it back.
  auto second = run(ctx, acquire_handshake_permit(*permits, receiver));
  ASSERT_TRUE(std::holds_alternative<AsyncSemaphore::Permit>(second));
  EXPECT_EQ(permits->available(), 0u);
  std::get<AsyncSemaphore::Permit>(second).release();
  EXPECT_EQ(permits->available(), 1u);

  permits->close();
  EXPECT_TRUE(std::holds_alternative<SemaphoreClosed>(run(ctx, acquire_handshake_permit(*permits, receiver))));
  { auto gone = std::move(sender); }
  // The semaphore is still closed here, so both sides have ended and the queue's end is reported
  // first.
  EXPECT_TRUE(std::holds_alternative<QueueEnded>(run(ctx, acquire_handshake_permit(*permits, receiver))));
}

TEST_F(ListenerTest, WaitingPermitIsWokenByARelease) {
  auto permits = AsyncSemaphore::create(1);
  auto [sender, receiver] = make_listener_control_queue();
  // Taking the only permit forces the acquire below to suspend. The timer shares its context, so
  // the release happens while that coroutine is waiting.
  auto held = permits->try_acquire();
  ASSERT_TRUE(held);
  asio::steady_timer timer(ctx, std::chrono::milliseconds(30));
  timer.async_wait([&](std::error_code) { held->release(); });
  auto outcome = run(ctx, acquire_handshake_permit(*permits, receiver));
  EXPECT_TRUE(std::holds_alternative<AsyncSemaphore::Permit>(outcome));
}

TEST_F(ListenerTest, AcceptPrefersAReadyConnection) {
  auto adopted = adopt_listener(ctx.get_executor(), bound_socket(), config, Duration::from_secs(10),
                                Duration::from_secs(120));
  ASSERT_TRUE(adopted.ok());
  auto local = *listener_local_addr(*adopted);
  auto [sender, receiver] = make_listener_control_queue();
  asio::ip::tcp::socket client(ctx);
  // The kernel completes this blocking connect through the listen backlog, so a connection is
  // pending before accept_tcp is first called.
  client.connect(to_endpoint(local));
  ASSERT_TRUE(sender.try_send({std::nullopt, {}}));
  // Both a connection and a request are ready. The connection wins, the reverse of the permit
  // race.
  auto first = run(ctx, accept_tcp(*adopted, receiver));
  ASSERT_TRUE(std::holds_alternative<TcpStream>(first));
  EXPECT_EQ(std::get<TcpStream>(first).peer_addr(), to_socket_address(client.local_endpoint()));
  // The request passed over by the first accept must still be in the queue.
  auto second = run(ctx, accept_tcp(*adopted, receiver));
  EXPECT_TRUE(std::holds_alternative<ListenerControlRequest>(second));
  { auto gone = std::move(sender); }
  EXPECT_TRUE(std::holds_alternative<QueueEnded>(run(ctx, accept_tcp(*adopted, receiver))));
}

TEST(BroadcastSignal, NotificationAfterSubscribeIsNotLost) {
  asio::io_context ctx;
  BroadcastSignal signal;
  auto ticket = signal.subscribe(ctx.get_executor());
  // Notifying before the wait begins shows that a ticket counts from its subscription. The later
  // ticket missed this call, so its 20 ms wait runs out and gives false.
  signal.notify_all();
  EXPECT_TRUE(run(ctx, ticket.wait(deadline_after(Duration::from_secs(5)))));
  auto late = signal.subscribe(ctx.get_executor());
  EXPECT_FALSE(run(ctx, late.wait(deadline_after(Duration::from_millis(20)))));
}


// The signals are taken by shared pointer so that they live as long as the coroutine frame. The
// counter rises only after the wait has returned, whichever way it ended.
asio::awaitable<void> wait_side_by_side(std::shared_ptr<BroadcastSignal> first, std::shared_ptr<BroadcastSignal> second,
                                        std::atomic<int>& ended) {
  auto executor = co_await asio::this_coro::executor;
  auto a = first->subscribe(executor);
  auto b = second->subscribe(executor);
  (void)co_await wait_either(a, b, deadline_after(Duration{0, 200'000}));
  ++ended;
}

// Two tickets with one deadline, waited side by side on a runtime of two threads while both are
// notified around the deadline: every wait ends, whichever side wins.
TEST(BroadcastSignal, SideBySideWaitsOnTwoThreadsEnd) {
  asio::io_context ctx(2);
  // Without the guard, the workers could find no work and leave run before the first spawn or
  // between rounds.
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ctx.run(); });
  constexpr int kRounds = 3000;
  std::atomic<int> ended{0};
  for (int round = 0; round < kRounds; ++round) {
    auto first = std::make_shared<BroadcastSignal>();
    auto second = std::make_shared<BroadcastSignal>();
    // The handler keeps its own reference, so the promise outlives set_value on a worker even if
    // this thread has already gone on to the next round.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(ctx, wait_side_by_side(first, second, ended), [done](std::exception_ptr) { done->set_value(); });
    // The pause sweeps from 150 to 249 microseconds as the rounds advance, moving the
    // notifications across the deadline.
    std::this_thread::sleep_for(std::chrono::microseconds(150 + round % 100));
    first->notify_all();
    second->notify_all();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "round " << round;
  }
  // Dropping the guard lets run return once the remaining work is done; the joins would otherwise
  // block forever.
  guard.reset();
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(ended.load(), kRounds);
}

}  // namespace
}  // namespace pelvane::transport
