#pragma once
// One engine in this test process, with its data directory in a fresh temporary directory,
// and waits on its log.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane::ffi::engine_test {

// The log is one per process: lines count from the last test engine's start only.
inline std::uint64_t& log_mark() {
  static std::uint64_t mark = 0;
  return mark;
}

// The number of a line "#<number> t=...".
inline std::uint64_t line_number(const std::string& line) {
  return line.size() > 1 ? std::strtoull(line.c_str() + 1, nullptr, 10) : 0;
}

struct TestEngine {
  pelvane::test_support::TempDir dir;
  std::shared_ptr<Engine> engine;
};

// listen: the main listener on 127.0.0.1 (any port) and the session runtime; else neither.
inline std::unique_ptr<TestEngine> start_test_engine(bool listen) {
  const auto lines = dashboard_log_lines();
  log_mark() = lines.empty() ? 0 : line_number(lines.back());
  auto out = std::make_unique<TestEngine>();
  EngineStartConfig config;
  config.data_dir = out->dir.path();
  config.display_name = "test engine";
  config.start_listener = listen;
  config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  auto started = start_engine(config);
  EXPECT_TRUE(started.ok()) << started.error().code << " " << started.error().detail;
  if (started) out->engine = *started;
  return out;
}

inline std::size_t count_log(Engine&, std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : dashboard_log_lines()) {
    if (line_number(line) > log_mark() && line.find(text) != std::string::npos) ++count;
  }
  return count;
}

inline bool log_has(Engine& engine, std::string_view text) { return count_log(engine, text) > 0; }

// Polls check every 10 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

}  // namespace pelvane::ffi::engine_test
