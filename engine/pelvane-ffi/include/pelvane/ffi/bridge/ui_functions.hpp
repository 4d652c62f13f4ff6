#pragma once
// Functions that live in the UI and that the engine calls: the folder pair registered by
// watch_directory_files (open a file inside a granted folder, release a folder) and the publish
// function registered by watch_receive_files. A call is posted to the function's UI port as a
// kind-1 message (u32 call number, u64 handle, the arguments) and answered through
// pelvane_deliver_callback_result.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/ffi/bridge/codec.hpp"

namespace pelvane::ffi {
}

namespace pelvane::ffi::bridge {

// A handle value as it travels in the arguments of functions 40 and 41.
struct UiFunctionHandle {
  std::uint64_t value = 0;
};

// The engine's reference to one UI function. When the last reference goes, the handle is
// forgotten and a kind-2 message with the handle goes to its port.
class UiFunction {
 public:
  UiFunction(std::uint64_t handle, std::int64_t port) : m_handle(handle), m_port(port) {}
  UiFunction(const UiFunction&) = delete;
  UiFunction& operator=(const UiFunction&) = delete;
  ~UiFunction();
  std::uint64_t handle() const { return m_handle; }
  std::int64_t port() const { return m_port; }

 private:
  std::uint64_t m_handle;
  std::int64_t m_port;
};

// Handle table behind the handle entry points. Thread-safe.
std::uint64_t new_handle(std::int64_t port, void* object);
void* handle_object(std::uint64_t handle);
// Drops a handle that was never handed over to the engine.
void release_handle(std::uint64_t handle);
bool handle_known(std::uint64_t handle);
// Takes over the handle's reference; the same handle taken twice shares one UiFunction.
// Null for an unknown handle.
std::shared_ptr<UiFunction> take_over_handle(std::uint64_t handle);

// The answer of a UI function: its result bytes (after the first byte 0), or the failure text.
using UiAnswer = Result<std::vector<std::uint8_t>, std::string>;
using UiAnswerHandler = std::function<void(UiAnswer)>;

// Posts a call with the encoded arguments; `done` runs once, on the thread that delivers the
// answer, or at once on the calling thread when the post is refused or the UI runtime has shut
// down. Keep `done` short: hand real work to your own thread or strand.
void call_ui_function(const UiFunction& function, const Writer& arguments, UiAnswerHandler done);

// Body of pelvane_deliver_callback_result: takes over the buffer.
void deliver_callback_result(std::int32_t call_number, std::uint8_t* buffer, std::int32_t capacity,
                             std::int32_t written);

// Bodies of functions 40 and 41: fill the folder functions slot (the native registry's watcher)
// and the publish function slot, replacing what was there.
void watch_directory_files(std::shared_ptr<UiFunction> open, std::shared_ptr<UiFunction> release);
void watch_receive_files(std::shared_ptr<UiFunction> publish);

// A publish result code, checked: a code of 1 to 64 bytes of [a-z0-9.:_] is kept, anything
// else becomes "invalid_result"; `album` when the part before the first ':' is "saved" or
// "album_failed".
struct PublishCode {
  std::string code;
  bool album = false;
};
PublishCode sanitize_publish_code(std::string_view answer);

struct PublishOutcome {
  bool published = false;  // a publish function was registered and called
  PublishCode code;        // its checked answer
  std::string failure;     // non-empty when the UI function failed or could not be called
};

// Offers a received file to the UI's publish function. Without one the album preference is not
// read and "RECV publish result=no_adapter" goes to the throttled log; with one, the preference
// is read, the function called with (path, album preference, false) and its answer checked;
// codes other than the expected ones are logged. `done` runs once, as for call_ui_function.
void publish_received_file(const std::string& path, const std::function<bool()>& read_album_preference,
                           std::function<void(PublishOutcome)> done);

// Test hook: empties the publish slot.
void clear_publish_function_for_testing();

}  // namespace pelvane::ffi::bridge
