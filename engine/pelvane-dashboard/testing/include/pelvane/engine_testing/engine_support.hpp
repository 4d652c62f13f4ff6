#pragma once
// Test engines with their data directories in fresh temporary directories, and waits on their
// logs.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane::ffi::engine_test {

// The dashboard the test engines of this program report to unless a test gives one its own: the
// lines and tasks of several engines in one test show together, as they would in one window.
inline const std::shared_ptr<Dashboard>& shared_dashboard() {
  static const auto* dashboard = new std::shared_ptr<Dashboard>(std::make_shared<Dashboard>());
  return *dashboard;
}

// The dashboard of this test program (tests without engines use it as well).
inline Dashboard& dashboard = *shared_dashboard();

// The shared dashboard's log counts from the last test engine's start only.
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
inline std::unique_ptr<TestEngine> start_test_engine(bool listen,
                                                     std::shared_ptr<Dashboard> dashboard = shared_dashboard()) {
  if (dashboard == shared_dashboard()) {
    const auto lines = dashboard_log_lines(*dashboard);
    log_mark() = lines.empty() ? 0 : line_number(lines.back());
  }
  auto out = std::make_unique<TestEngine>();
  EngineStartConfig config;
  config.data_dir = out->dir.path();
  config.display_name = "test engine";
  config.start_listener = listen;
  config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  config.dashboard = std::move(dashboard);
  auto started = start_engine(config);
  EXPECT_TRUE(started.ok()) << started.error().code << " " << started.error().detail;
  if (started) out->engine = *started;
  return out;
}

inline std::size_t count_log(Engine& engine, std::string_view text) {
  Dashboard& dashboard = dashboard_of(engine);
  const std::uint64_t mark = &dashboard == shared_dashboard().get() ? log_mark() : 0;
  std::size_t count = 0;
  for (const auto& line : dashboard_log_lines(dashboard)) {
    if (line_number(line) > mark && line.find(text) != std::string::npos) ++count;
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
