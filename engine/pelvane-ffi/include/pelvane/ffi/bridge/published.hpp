#pragma once
// The process's published engine, the one the bridge functions act on, and the process's
// dashboard, which the UI watches from before start-up and the published engine reports to.
// The engine slot is empty until start-up publishes it; neither is ever emptied or replaced
// (engine threads may run until the process ends).

#include <memory>

#include "pelvane/base/result.hpp"
#include "pelvane/dashboard/startup.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;

struct EngineAlreadyPublished {
  std::shared_ptr<Engine> existing;
  std::shared_ptr<Engine> rejected;
};
Result<void, EngineAlreadyPublished> publish_engine(std::shared_ptr<Engine> engine);
// The published engine, or null before start-up.
std::shared_ptr<Engine> published_engine();

// The process's dashboard, made on first use.
Dashboard& process_dashboard();
const std::shared_ptr<Dashboard>& process_dashboard_handle();

// The slot as start-up reaches it.
const EngineSlot& published_engine_slot();

}  // namespace pelvane::ffi
