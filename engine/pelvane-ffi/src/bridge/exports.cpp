// The C entry points of libpelvane_ffi. Nothing throws past them but the unwind of a calling
// thread that is being cancelled, which must go on.

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "pelvane/ffi/bridge/dispatcher.hpp"
#include "pelvane/ffi/bridge/records.hpp"
#include "pelvane/ffi/bridge/ui_functions.hpp"
#include "pelvane_ffi.h"
#include "state.hpp"

namespace {

void release_runtime_holder() { pelvane::ffi::bridge::detail::remove_runtime_holder(); }

}  // namespace

using namespace pelvane::ffi::bridge;

extern "C" {

void pelvane_register_post_function(PelvanePostFunction post) { detail::register_post_function(post); }

void pelvane_dispatch(int32_t function_id, int64_t reply_port, uint8_t* buffer, int32_t capacity, int32_t written) {
  try {
    dispatch(function_id, reply_port, buffer, capacity, written);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Out of memory while queueing: the call is lost, the UI keeps running.
  }
}

void pelvane_dispatch_sync(int32_t function_id, int64_t reply_port, uint8_t* buffer, int32_t, int32_t) {
  try {
    dispatch_sync(function_id, reply_port, buffer);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

int32_t pelvane_content_hash(void) { return kContentHash; }

uint8_t* pelvane_buffer_alloc(int32_t length) { return detail::allocate_buffer(length); }

uint8_t* pelvane_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length) {
  if (new_length <= 0) {
    detail::release_buffer(buffer);
    return detail::allocate_buffer(0);
  }
  if (buffer == nullptr || old_length <= 0) {
    detail::release_buffer(buffer);
    return detail::allocate_buffer(new_length);
  }
  uint8_t* grown = detail::allocate_buffer(new_length);
  if (grown == nullptr) return nullptr;  // the old buffer stays valid
  std::memcpy(grown, buffer, static_cast<size_t>(old_length < new_length ? old_length : new_length));
  detail::release_buffer(buffer);
  return grown;
}

// The length is the caller's word, not ours: a buffer handed out is freed whatever it says.
void pelvane_buffer_free(uint8_t* buffer, int32_t) { detail::release_buffer(buffer); }

// The post function is all this runtime hands over.
intptr_t pelvane_init_runtime_table(const void*) { return 0; }

void (*pelvane_new_shutdown_callback(void))(void) {
  detail::add_runtime_holder();
  return &release_runtime_holder;
}

void pelvane_deliver_callback_result(int32_t call_number, uint8_t* buffer, int32_t capacity, int32_t written) {
  try {
    deliver_callback_result(call_number, buffer, capacity, written);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

uint64_t pelvane_handle_new(int64_t port, void* object) {
  try {
    return new_handle(port, object);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return 0;
  }
}

void* pelvane_handle_object(uint64_t handle) { return handle_object(handle); }

void pelvane_handle_release(uint64_t handle) { release_handle(handle); }

void pelvane_release_message_u8(void*, void* data) { std::free(data); }
void pelvane_release_message_u16(void*, void* data) { std::free(data); }
void pelvane_release_message_u32(void*, void* data) { std::free(data); }
void pelvane_release_message_u64(void*, void* data) { std::free(data); }

// No function answers synchronously, so there is never a result to release.
void pelvane_release_sync_result(void*) {}

}  // extern "C"
