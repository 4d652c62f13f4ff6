#pragma once
// Start of the session thread "pelvane-session", which builds the engine's session runtime
// (context/runtime.hpp), and the supervisor it spawns.

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/transport/settings.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::chrono::seconds kRuntimeStartWait{5};

// From the first runtime's start, blocks of this size or more (every chunk buffer) are mapped
// on their own and returned to the system when freed, whatever was freed before.
inline constexpr std::size_t kChunkBufferMapThreshold = 1'048'576;

// Starts "pelvane-session" with the bound, still blocking listening socket (owned) and the
// server TLS configuration, and waits at most 5 seconds for its runtime. Failures:
// "session.thread_start", "session.runtime_timeout", "session.runtime_start" or the
// "transport.*" code of the listener's adoption.
// A negative listen_fd starts the runtime without a listener. Then spawns the session supervisor.
CodeResult<void> start_session_runtime(const std::shared_ptr<Engine>& engine,
                                       transport::TlsConfig server_config, int listen_fd);

// The supervisor: one maintenance pass every second or when the maintenance signal fires.
asio::awaitable<void> run_session_supervisor(std::shared_ptr<Engine> engine);

// Tests: the session thread waits this long before it builds the runtime (0: no wait).
void set_bootstrap_delay_for_testing(std::chrono::milliseconds delay);

}  // namespace pelvane::ffi
