/*
 * Keeps one engine and one dashboard for the whole process. The engine slot is filled at most
 * once, under its lock, and is never emptied, while the dashboard is made on first use. The slot
 * object packs the dashboard with functions that read and publish the engine.
 */
#include "pelvane/ffi/bridge/published.hpp"

#include <mutex>

#include "pelvane/dashboard/dashboard.hpp"

namespace pelvane::ffi {
namespace {

std::mutex g_engine_slot_lock;
// Never destroyed: the engine lives until the process ends.
std::shared_ptr<Engine>& g_engine_slot = *new std::shared_ptr<Engine>();

}  // namespace

Result<void, EngineAlreadyPublished> publish_engine(std::shared_ptr<Engine> engine) {
  std::lock_guard guard(g_engine_slot_lock);
  // A refused caller gets both engines back, the published one and its own.
  if (g_engine_slot) return fail(EngineAlreadyPublished{g_engine_slot, std::move(engine)});
  g_engine_slot = std::move(engine);
  return {};
}

std::shared_ptr<Engine> published_engine() {
  std::lock_guard guard(g_engine_slot_lock);
  return g_engine_slot;
}

const std::shared_ptr<Dashboard>& process_dashboard_handle() {
  static const auto* dashboard = new std::shared_ptr<Dashboard>(std::make_shared<Dashboard>());
  return *dashboard;
}

Dashboard& process_dashboard() { return *process_dashboard_handle(); }

const EngineSlot& published_engine_slot() {
  static const EngineSlot* slot = new EngineSlot{
      process_dashboard_handle(),
      [] { return published_engine(); },
      [](const std::shared_ptr<Engine>& engine) { return publish_engine(engine).ok(); },
  };
  return *slot;
}

}  // namespace pelvane::ffi
