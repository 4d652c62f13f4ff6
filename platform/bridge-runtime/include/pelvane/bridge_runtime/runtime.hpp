#pragma once
// The bridge runtime: what the UI side needs to talk to libpelvane_ffi. It binds the engine
// library, keeps 64-bit ports with handlers, hands the engine its post function, delivers
// messages on one event loop (its own thread, or the toolkit's through set_executor) and answers
// the engine's calls of UI functions. Plain C++; every public function is thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane_ffi.h"

namespace pelvane::bridge_runtime {

// The engine's entry points, as bound from the library.
struct EntryPoints {
  void (*register_post_function)(PelvanePostFunction) = nullptr;
  void (*dispatch)(int32_t, int64_t, uint8_t*, int32_t, int32_t) = nullptr;
  void (*dispatch_sync)(int32_t, int64_t, uint8_t*, int32_t, int32_t) = nullptr;
  int32_t (*content_hash)() = nullptr;
  uint8_t* (*buffer_alloc)(int32_t) = nullptr;
  uint8_t* (*buffer_resize)(uint8_t*, int32_t, int32_t) = nullptr;
  void (*buffer_free)(uint8_t*, int32_t) = nullptr;
  intptr_t (*init_runtime_table)(const void*) = nullptr;
  void (*(*new_shutdown_callback)())() = nullptr;
  void (*deliver_callback_result)(int32_t, uint8_t*, int32_t, int32_t) = nullptr;
  uint64_t (*handle_new)(int64_t, void*) = nullptr;
  void* (*handle_object)(uint64_t) = nullptr;
  void (*handle_release)(uint64_t) = nullptr;
};

// Opens the engine library at an absolute path (dlopen RTLD_NOW), binds every entry point and
// compares the engine's content hash with `expected_hash`; the error names both values, and
// `engine_hash` (when given) receives the engine's value once it could be read. A library that
// is refused (missing entry point, other hash) is closed again, so a later call opens the file
// anew; an accepted one stays loaded for the rest of the process.
Result<EntryPoints, std::string> open_engine_library(const std::string& path, std::int32_t expected_hash,
                                                     std::int32_t* engine_hash = nullptr);

// A message on a port: its kind (0 for results and stream items) and its bytes. The bytes are
// valid only during the call; the finaliser runs after it.
using PortHandler = std::function<void(const std::uint8_t* data, std::size_t length)>;
// A UI function: gets the encoded arguments, returns the whole answer (byte 0 and the value, or
// byte 1 and a failure text).
using UiFunction = std::function<std::vector<std::uint8_t>(const std::uint8_t* arguments, std::size_t length)>;
// Runs a task on the UI's event loop.
using Executor = std::function<void(std::function<void()>)>;

class Runtime {
 public:
  // The process-wide runtime (the post function has no context of its own).
  static Runtime& instance();

  // Where messages are delivered. Without one, the runtime's own thread "pelvane-ui-loop" does.
  void set_executor(Executor executor);

  // Registers the post function with the engine, hands over the interface table and, once per
  // process, takes the engine's shutdown callback.
  void bind(const EntryPoints& engine);
  const EntryPoints& engine() const;

  // Ports. A one-shot port closes itself with its first message.
  std::int64_t open_port(PortHandler handler, bool one_shot = false);
  void close_port(std::int64_t port);

  // Calls bridge function `id` with the encoded arguments; the answer goes to `reply_port`.
  void call(std::int32_t id, std::int64_t reply_port, const std::vector<std::uint8_t>& arguments);

  // Hands a UI function to the engine; the handle value goes into the arguments of 40 or 41.
  std::uint64_t register_ui_function(UiFunction function);
  // UI functions still held (released when the engine drops them).
  std::size_t ui_function_count() const;

  // Runs the engine's shutdown callback (from then on the engine discards what it posts),
  // closes every port and frees undelivered messages. Safe to call twice.
  void shutdown();

  // The post function handed to the engine.
  static bool post(std::int64_t port, PelvaneMessage* message);

 private:
  Runtime();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace pelvane::bridge_runtime
