// A library with the engine's entry points, built from the same bridge definition (so the UI
// accepts its content hash), that runs no function: it keeps the id and argument bytes of the
// last call for the test (recording_engine_last_call) and answers every call with an error
// text, which the UI reads as a text only where the function answers one.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "pelvane/bridge/codec.hpp"
#include "pelvane_ffi.h"

namespace {

namespace records = pelvane::ffi::bridge;

std::mutex g_lock;
PelvanePostFunction g_post = nullptr;
std::int32_t g_last_id = 0;
std::vector<std::uint8_t> g_last_arguments;

void release_message(void*, void* data) { std::free(data); }

void nothing() {}

}  // namespace

extern "C" {

// The last call's id; its argument bytes go to `arguments` (up to `capacity`), their count to
// `length`.
PELVANE_FFI_EXPORT int32_t recording_engine_last_call(uint8_t* arguments, int32_t capacity, int32_t* length) {
  std::lock_guard guard(g_lock);
  *length = static_cast<int32_t>(g_last_arguments.size());
  const auto count = std::min(g_last_arguments.size(), static_cast<std::size_t>(capacity < 0 ? 0 : capacity));
  if (count > 0) std::memcpy(arguments, g_last_arguments.data(), count);
  return g_last_id;
}

int32_t pelvane_content_hash(void) { return records::kContentHash; }

void pelvane_register_post_function(PelvanePostFunction post) {
  std::lock_guard guard(g_lock);
  g_post = post;
}

void pelvane_dispatch(int32_t function_id, int64_t reply_port, uint8_t* buffer, int32_t, int32_t written) {
  PelvanePostFunction post;
  {
    std::lock_guard guard(g_lock);
    g_last_id = function_id;
    g_last_arguments.assign(buffer, buffer + (written > 0 ? written : 0));
    post = g_post;
  }
  std::free(buffer);
  records::Writer answer;
  answer.put_fixed<std::uint8_t>(1);
  records::write_value(answer, "recorded");
  const records::OwnedBytes bytes = answer.release();
  PelvaneMessage message{0, 0, bytes.data, static_cast<int64_t>(bytes.length), nullptr, &release_message};
  if (post == nullptr || !post(reply_port, &message)) std::free(bytes.data);
}

void pelvane_dispatch_sync(int32_t, int64_t, uint8_t* buffer, int32_t, int32_t) { std::free(buffer); }
uint8_t* pelvane_buffer_alloc(int32_t length) { return static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1)); }
uint8_t* pelvane_buffer_resize(uint8_t* buffer, int32_t, int32_t new_length) {
  return static_cast<uint8_t*>(std::realloc(buffer, new_length > 0 ? new_length : 1));
}
void pelvane_buffer_free(uint8_t* buffer, int32_t) { std::free(buffer); }
intptr_t pelvane_init_runtime_table(const void*) { return 0; }
void (*pelvane_new_shutdown_callback(void))(void) { return nothing; }
void pelvane_deliver_callback_result(int32_t, uint8_t* buffer, int32_t, int32_t) { std::free(buffer); }
uint64_t pelvane_handle_new(int64_t, void*) { return 0; }
void* pelvane_handle_object(uint64_t) { return nullptr; }
void pelvane_handle_release(uint64_t) {}

}  // extern "C"
