#pragma once
// The devtool's and the tests' start-up of a whole engine on a chosen address.

#include <filesystem>
#include <memory>
#include <string>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

class Dashboard;

// Start-up settings of an engine built on a chosen address (the devtool's and the tests').
struct EngineStartConfig {
  std::filesystem::path data_dir;
  std::string display_name;
  bool force_relay = false;
  transport::SocketAddress listen_address;  // the main listener's bind address and port
  bool start_listener = true;
  // Without a listener: still start the session runtime (a sending-only engine).
  bool start_runtime = false;
  // What the engine reports to; a new dashboard when empty.
  std::shared_ptr<Dashboard> dashboard;
};

// Loads or creates the identity, creates the run's TLS identity, reads the trust store, opens
// the database, binds the main listener and starts the session runtime. Failure: its code.
// The listener binds listen_address's IP: first its port when non-zero, then the port saved in
// "listener-port.v1", then any port (saved).
// The devtool's and tests' start-up on a chosen address; initialize_dashboard_engine
// (dashboard/startup.hpp) is the full one.
CodeResult<std::shared_ptr<Engine>> start_engine(const EngineStartConfig& config);

}  // namespace pelvane::ffi
