/*
 * Fills missing setup parts with default objects when an engine is built, and reads its display
 * name under the name's lock.
 */
#include "pelvane/context/engine.hpp"

namespace pelvane::ffi {

Engine::Engine(EngineIdentity identity, EngineSetup setup)
    : m_identity(std::move(identity)),
      m_events(setup.events ? std::move(setup.events) : std::make_shared<NullEvents>()),
      m_clock(setup.clock ? std::move(setup.clock) : std::make_shared<EngineClock>()) {
  // Route changes then also notify the sessions' wakeup.
  routes.also_notify(&sessions.wakeup);
}

std::string current_display_name(Engine& engine) {
  std::lock_guard guard(engine.name.lock);
  return engine.name.display_name;
}

}  // namespace pelvane::ffi
