// pelvane-devtool relay-serve: one engine whose relay server is on, driven by stdin lines.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "command.hpp"
#include "devtool_support.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/ffi/dashboard/log.hpp"
#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/relay/server.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;
using devtool::print_line;

constexpr std::string_view kRelayServeUsage = "relay-serve DIR [--port P]";

std::string error_code_name(bridge::DashboardErrorCode code) {
#define PELVANE_VALUE_NAME(value) #value,
#define PELVANE_ENUM_NAMES(Name, values)                                     \
  if constexpr (std::is_same_v<bridge::Name, bridge::DashboardErrorCode>) { \
    static const char* const names[] = {values};                             \
    return names[static_cast<int>(code)];                                    \
  }
  PELVANE_BRIDGE_ENUMS(PELVANE_ENUM_NAMES, PELVANE_VALUE_NAME)
#undef PELVANE_ENUM_NAMES
#undef PELVANE_VALUE_NAME
  return "unknown";
}

// Log lines as "log <line>": held back until `ready` is printed, then printed as they come.
class LogPrinter {
 public:
  void line(const std::string& text) {
    std::lock_guard guard(m_lock);
    if (m_live) {
      print_line("log " + text);
    } else {
      m_held.push_back(text);
    }
  }
  void go_live() {
    std::lock_guard guard(m_lock);
    for (const auto& text : m_held) print_line("log " + text);
    m_held.clear();
    m_live = true;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_held;
  bool m_live = false;
};

void print_join_code(DashboardEngine& engine) {
  std::lock_guard guard(engine.relay->server_state);
  print_line("relay join_code=" + engine.relay->join_code);
}

void answer(const std::string& word, const bridge::DashboardCommandResult& result) {
  print_line("result " + word + " " + (result.error_code ? error_code_name(*result.error_code) : std::string("ok")));
}

void run_command(DashboardEngine& engine, const std::string& line) {
  const auto space = line.find(' ');
  const std::string word = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (word == "disable") {
    std::optional<std::uint16_t> kept;
    {
      std::lock_guard guard(engine.relay->server_state);
      kept = engine.relay->fixed_port;
    }
    answer(word, configure_relay_server(engine, false, kept));
  } else if (word == "enable") {
    std::optional<std::uint16_t> port;
    if (!rest.empty()) {
      port = devtool::parse_port(rest);
      if (!port) return print_line("result enable relayInvalidPort");
    }
    answer(word, configure_relay_server(engine, true, port));
  } else if (word == "regenerate") {
    const auto result = regenerate_relay_join_code(engine);
    answer(word, result);
    if (!result.error_code) print_join_code(engine);
  } else if (word == "revoke") {
    answer(word, revoke_relay_client(engine, rest));
  } else if (!word.empty()) {
    print_line("result " + word + " unknown_command");
  }
}

int run_relay_serve(const devtool::Args& args) {
  if (args.empty()) return devtool::usage_error(kRelayServeUsage);
  std::optional<std::uint16_t> port;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      port = devtool::parse_port(args[++i]);
      if (!port) return devtool::usage_error(kRelayServeUsage);
    } else {
      return devtool::usage_error(kRelayServeUsage);
    }
  }
  // SIGTERM is taken by sigwait below: every thread started from here on keeps it blocked.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);

  static LogPrinter printer;
  set_log_line_observer([](const std::string& line) { printer.line(line); });
  // TODO(dashboard): start through initialize_dashboard_engine once it exists.
  EngineStartConfig config;
  config.data_dir = args[0];
  config.display_name = "relay";
  config.listen_address = transport::SocketAddress::v4({0, 0, 0, 0}, 0);
  auto started = start_engine(config);
  if (!started) {
    print_line("failed code=" + started.error().code);
    return 1;
  }
  auto engine = *started;
  const auto result = configure_relay_server(*engine, true, port);
  const auto& relay = result.snapshot.relay;
  print_line("relay server_enabled=" + std::string(relay.enabled ? "true" : "false") +
             " listener_port=" + std::to_string(relay.port) +
             " port_conflict=" + (relay.port_conflict ? "true" : "false"));
  print_join_code(*engine);
  for (const auto& address : relay.addresses) print_line("relay address=" + address);
  auto link = relay_qr_payload(*engine);
  print_line(link ? "relay link=" + *link : "relay link_error=" + link.error().code);
  print_line("ready");
  printer.go_live();

  std::thread commands([engine] {
    std::string line;
    while (std::getline(std::cin, line)) run_command(*engine, line);
  });
  commands.detach();
  int signal_number = 0;
  sigwait(&terminate, &signal_number);
  std::cout.flush();
  std::_Exit(0);
}

const bool registered_relay_serve = devtool::register_command(
    {"relay-serve", kRelayServeUsage,
     "run an engine with its relay server on; stdin: disable, enable [P], regenerate, revoke DEVICE_ID",
     run_relay_serve});

}  // namespace
