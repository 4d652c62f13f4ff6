#pragma once
// The process's published engine: the one the bridge functions act on. Empty until start-up
// publishes it, never emptied or replaced (engine threads may run until the process ends).

#include <memory>

#include "pelvane/base/result.hpp"
#include "pelvane/dashboard/startup.hpp"

namespace pelvane::ffi {

class Engine;

struct EngineAlreadyPublished {
  std::shared_ptr<Engine> existing;
  std::shared_ptr<Engine> rejected;
};
Result<void, EngineAlreadyPublished> publish_engine(std::shared_ptr<Engine> engine);
// The published engine, or null before start-up.
std::shared_ptr<Engine> published_engine();

// The slot as start-up reaches it.
const EngineSlot& published_engine_slot();

}  // namespace pelvane::ffi
