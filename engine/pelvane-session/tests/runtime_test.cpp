// One engine with its session runtime and main listener, in this process.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/core/source_reader.hpp"
#include "pelvane/session/runtime.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::eventually;
using engine_test::log_has;

TEST(SessionRuntime, ListenerStartsAndRefusesStrangers) {
  auto test = engine_test::start_test_engine(true);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  const auto port = engine.listener.port.load();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(engine.listener.running.load());
  EXPECT_GE(engine.listener.fd.load(), 0);
  {
    std::lock_guard guard(engine.runtime.lock);
    EXPECT_NE(engine.runtime.runtime, nullptr);
  }
  EXPECT_TRUE(log_has(engine, "LISTENER accept_loop_started transport=tls listener_port=" + std::to_string(port)));
  EXPECT_TRUE(log_has(engine, "ENGINE ready local_id="));

  asio::io_context ctx;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  {
    asio::ip::tcp::socket stranger(ctx);
    stranger.connect(endpoint);
    asio::write(stranger, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    // Closed without a byte of answer.
    std::error_code ec;
    char byte = 0;
    EXPECT_EQ(asio::read(stranger, asio::buffer(&byte, 1), ec), 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(eventually([&] { return log_has(engine, "RELAY_SRV accept_invalid_magic"); }));
  }
  {
    asio::ip::tcp::socket quitter(ctx);
    quitter.connect(endpoint);
    quitter.close();
    EXPECT_TRUE(eventually([&] { return log_has(engine, "RECV accept_closed_before_tls"); }));
  }
  {
    asio::ip::tcp::socket rendezvous(ctx);
    rendezvous.connect(endpoint);
    std::string record = "RDR1" + std::string(32, '\x01');
    asio::write(rendezvous, asio::buffer(record));
    std::uint8_t answer = 9;
    asio::read(rendezvous, asio::buffer(&answer, 1));
    EXPECT_EQ(answer, 0);  // this engine's relay server is disabled
    EXPECT_TRUE(log_has(engine, "RELAY_SRV accept_when_disabled"));
  }
  EXPECT_TRUE(eventually([&] { return engine.listener.inbound_failures.load() == 2; }));
  EXPECT_EQ(engine.listener.accept_attempts.load() >= 3, true);
  EXPECT_GT(engine.listener.last_event_ms.load(), 0);
}

// The address sanitizer brings an allocator of its own.
#if !defined(__SANITIZE_ADDRESS__)
// Once an engine runs, a freed chunk buffer must not send the next transfer's buffers into the
// heap arenas, where they would stay after it: each is a mapping of its own, whatever was freed.
TEST(SessionRuntime, ChunkBuffersStayMappedAfterOneIsFreed) {
  auto test = engine_test::start_test_engine(true);
  ASSERT_TRUE(test->engine);
  {
    core::ChunkBufferPool first(1);
    Bytes freed = first.take();
    ASSERT_GE(freed.capacity(), core::kChunkSize);
  }
  core::ChunkBufferPool second(1);
  const std::size_t mapped = ::mallinfo2().hblkhd;
  Bytes held = second.take();
  ASSERT_GE(held.capacity(), core::kChunkSize);
  EXPECT_GE(::mallinfo2().hblkhd, mapped + core::kChunkSize);
}
#endif

}  // namespace
}  // namespace pelvane::ffi
