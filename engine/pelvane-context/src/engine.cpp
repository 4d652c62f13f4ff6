#include "pelvane/context/engine.hpp"

namespace pelvane::ffi {

Engine::Engine(EngineIdentity identity) : m_identity(std::move(identity)) { routes.also_notify(&sessions.wakeup); }

std::string current_display_name(Engine& engine) {
  std::lock_guard guard(engine.name.lock);
  return engine.name.display_name;
}

}  // namespace pelvane::ffi
