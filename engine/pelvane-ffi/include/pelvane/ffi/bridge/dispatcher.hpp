#pragma once
// The asynchronous dispatcher behind pelvane_dispatch.

#include <cstdint>

namespace pelvane::ffi::bridge {

// Decodes the arguments on the calling thread, releases the buffer on every path and queues one
// job on the worker pool; a malformed call or an unknown id is answered with action 3 instead.
void dispatch(std::int32_t function_id, std::int64_t reply_port, std::uint8_t* buffer, std::int32_t capacity,
              std::int32_t written);

// Releases the buffer and answers "unknown bridge function <id>": no function is synchronous.
void dispatch_sync(std::int32_t function_id, std::int64_t reply_port, std::uint8_t* buffer);

// Blocks until every queued job has run (tests and benchmarks).
void wait_for_idle_workers();

}  // namespace pelvane::ffi::bridge
