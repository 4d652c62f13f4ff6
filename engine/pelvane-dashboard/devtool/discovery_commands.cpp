// pelvane-devtool mdns run DIR --port P --name NAME: one engine running its own discovery
// thread against the system bus's Avahi daemon (DBUS_SYSTEM_BUS_ADDRESS chooses it). Nothing
// is bound; P is advertised as given. Stdin lines: "name TEXT", "refresh", "shutdown".

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "command.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/discovery_thread.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/discovery/records.hpp"
#include "pelvane/ffi/bridge/published.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;

constexpr std::string_view kUsage = "mdns run DIR --port P --name NAME";

std::mutex g_output_lock;

void print_line(const std::string& line) {
  std::lock_guard guard(g_output_lock);
  std::cout << line << std::endl;  // flushed: tests read it while the process runs
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long value = std::stoul(text);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool request_shutdown(Engine& engine) {
  std::shared_ptr<DiscoveryControl> control;
  {
    std::lock_guard guard(dashboard_parts(engine).discovery.control_lock);
    control = dashboard_parts(engine).discovery.control;
  }
  if (!control) return false;
  auto answer = control->request_shutdown();
  // The thread looks once per pass (250 ms plus the responder's calls) or at once in a back-off.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  return answer.get();
}

int run_mdns(const devtool::Args& args) {
  if (args.size() != 6 || args[0] != "run" || args[2] != "--port" || args[4] != "--name") {
    return devtool::usage_error(kUsage);
  }
  const auto port = parse_port(args[3]);
  if (!port) return devtool::usage_error(kUsage);

  EngineStartConfig config;
  config.data_dir = args[1];
  config.display_name = args[5];
  config.start_listener = false;
  config.dashboard = process_dashboard_handle();
  auto started = start_engine(config);
  if (!started) {
    print_line("failed code=" + started.error().code + " detail=" + started.error().detail);
    return 1;
  }
  std::shared_ptr<Engine> engine = std::move(started).value();
  engine->listener.port = *port;
  set_log_line_observer(process_dashboard(), [](const std::string& line) { print_line(line); });
  {
    // Log lines of the new thread wait until the first line is out.
    std::unique_lock output(g_output_lock);
    const auto peer_id = local_peer_id(*engine);
    auto running = start_discovery_thread(engine, peer_id);
    if (!running) {
      std::cout << "failed code=" << running.error().code << " detail=" << running.error().detail << std::endl;
      return 1;
    }
    std::cout << "advertising peer_id=" << discovery::device_id_to_hex(peer_id) << std::endl;
  }

  std::string line;
  bool asked = false;
  while (std::getline(std::cin, line)) {
    if (line.rfind("name ", 0) == 0) {
      {
        std::lock_guard guard(engine->name.lock);
        engine->name.display_name = line.substr(5);
      }
      engine->advertisement_generation.fetch_add(1);
    } else if (line == "refresh") {
      dashboard_parts(*engine).discovery.refresh_generation.fetch_add(1);
    } else if (line == "shutdown") {
      asked = true;
      break;
    } else if (!line.empty()) {
      std::cerr << "mdns run: unknown input '" << line << "'\n";
    }
  }
  const bool answer = request_shutdown(*engine);
  if (asked) print_line(std::string("shutdown answer=") + (answer ? "true" : "false"));
  std::cout.flush();
  // Probe threads may still hold the engine; the process ends here.
  ::_exit(0);
}

const bool registered =
    devtool::register_command({"mdns", kUsage, "run an engine's own mDNS discovery thread", run_mdns});

}  // namespace
