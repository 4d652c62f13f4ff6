// One engine with its session runtime and main listener, in this process.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/runtime.hpp"

namespace pelvane::ffi {
namespace {

// Looks for the text anywhere in a line, so callers can give just the fixed start of a message.
bool log_has(DashboardEngine& engine, std::string_view text) {
  for (const auto& line : engine.log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Checks at once and then every 10 ms, up to 200 times, so it gives up after about 2 s.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SessionRuntime, ListenerStartsAndRefusesStrangers) {
  // The process id keeps parallel runs apart, and a directory left by an earlier run with the same
  // id is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("pelvane-runtime-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  EngineStartConfig config;
  config.data_dir = dir;
  config.display_name = "runtime";
  // Port 0 lets the system choose; the real port is read from listener_port below.
  config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  auto started = start_engine(config);
  ASSERT_TRUE(started.ok()) << started.error().code;
  auto& engine = **started;
  const auto port = engine.listener_port.load();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(engine.listener_running.load());
  EXPECT_GE(engine.listener_fd.load(), 0);
  {
    std::lock_guard guard(engine.runtime_lock);
    EXPECT_NE(engine.runtime, nullptr);
  }
  EXPECT_TRUE(log_has(engine, "LISTENER accept_loop_started transport=tls listener_port=" + std::to_string(port)));
  EXPECT_TRUE(log_has(engine, "ENGINE ready local_id="));

  asio::io_context ctx;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  {
    asio::ip::tcp::socket stranger(ctx);
    stranger.connect(endpoint);
    // Plain HTTP text is neither TLS nor a relay record, so the listener has to reject it by its
    // first bytes.
    asio::write(stranger, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    EXPECT_TRUE(eventually([&] { return log_has(engine, "RELAY_SRV accept_invalid_magic"); }));
  }
  {
    asio::ip::tcp::socket quitter(ctx);
    quitter.connect(endpoint);
    // Closes without sending a byte, which must be told apart from wrong bytes.
    quitter.close();
    EXPECT_TRUE(eventually([&] { return log_has(engine, "RECV accept_closed_before_tls"); }));
  }
  {
    asio::ip::tcp::socket rendezvous(ctx);
    rendezvous.connect(endpoint);
    // 4 bytes of magic and 32 more make a record of 36 bytes.
    std::string record = "RDR1" + std::string(32, '\x01');
    asio::write(rendezvous, asio::buffer(record));
    // Starts at 9 so that the 0 checked below must have come from the engine.
    std::uint8_t answer = 9;
    asio::read(rendezvous, asio::buffer(&answer, 1));
    EXPECT_EQ(answer, 0);  // this engine's relay server is disabled
    // Checked without polling, so the line has to be in the log before the answer is sent.
    EXPECT_TRUE(log_has(engine, "RELAY_SRV accept_when_disabled"));
  }
  // The stranger and the quitter count as failures; the relay record, though refused, does not.
  EXPECT_TRUE(eventually([&] { return engine.inbound_failures.load() == 2; }));
  EXPECT_EQ(engine.accept_attempts.load() >= 3, true);
  EXPECT_GT(engine.last_listener_event_ms.load(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelvane::ffi
