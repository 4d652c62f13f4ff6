#pragma once
// What the relay client tests share: a relay engine, the log lines since a mark, the client's
// connection state.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/context/runtime.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/relay/runtime.hpp"

namespace pelvane::ffi::relay_client_test {

// Log lines written since the mark that contain every one of `parts`.
inline std::vector<std::string> lines_with(std::uint64_t mark, std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  for (const auto& line : dashboard_log_lines(*engine_test::shared_dashboard())) {
    if (engine_test::line_number(line) <= mark) continue;
    if (std::all_of(parts.begin(), parts.end(), [&](auto part) { return line.find(part) != std::string::npos; })) {
      out.push_back(line);
    }
  }
  return out;
}

inline std::uint64_t log_now() {
  const auto lines = dashboard_log_lines(*engine_test::shared_dashboard());
  return lines.empty() ? 0 : engine_test::line_number(lines.back());
}

inline bool connected(Engine& client, const RelayDeviceId& relay_id) {
  std::lock_guard guard(relay_runtime(client).client_state);
  auto found = relay_runtime(client).relay_connections.find(relay_id);
  return found != relay_runtime(client).relay_connections.end() && found->second.connected;
}

inline std::unique_ptr<engine_test::TestEngine> start_relay_engine() {
  auto relay = engine_test::start_test_engine(true);
  EXPECT_FALSE(configure_relay_server(*relay->engine, true, std::nullopt).has_value());
  return relay;
}

inline std::string join_code_of(Engine& relay) {
  std::lock_guard guard(relay_runtime(relay).server_state);
  return relay_runtime(relay).join_code;
}

}  // namespace pelvane::ffi::relay_client_test
