/*
 * Fills the EntryPoints table with functions the linker resolves, so the result can go straight to
 * Runtime::bind without a library being opened.
 */
#pragma once
// The entry points of an engine linked into this program (in-process tests and benchmarks).

#include "pelvane/bridge_runtime/runtime.hpp"

namespace pelvane::bridge_runtime {

inline EntryPoints linked_entry_points() {
  EntryPoints e;
  e.register_post_function = &pelvane_register_post_function;
  e.dispatch = &pelvane_dispatch;
  e.dispatch_sync = &pelvane_dispatch_sync;
  // The hash function is only stored here; a caller that wants the two sides compared has to call
  // it.
  e.content_hash = &pelvane_content_hash;
  e.buffer_alloc = &pelvane_buffer_alloc;
  e.buffer_resize = &pelvane_buffer_resize;
  e.buffer_free = &pelvane_buffer_free;
  e.init_runtime_table = &pelvane_init_runtime_table;
  e.new_shutdown_callback = &pelvane_new_shutdown_callback;
  e.deliver_callback_result = &pelvane_deliver_callback_result;
  e.handle_new = &pelvane_handle_new;
  e.handle_object = &pelvane_handle_object;
  e.handle_release = &pelvane_handle_release;
  return e;
}

}  // namespace pelvane::bridge_runtime
