#!/usr/bin/env bash
# libpelvane_ffi.so exports exactly the bridge entry points and loads into a plain C program.
# Usage: bridge_exports_test.sh LIBRARY DLOPEN_CHECK
set -euo pipefail
library=$1
check=$2

expected="pelvane_buffer_alloc
pelvane_buffer_free
pelvane_buffer_resize
pelvane_content_hash
pelvane_deliver_callback_result
pelvane_dispatch
pelvane_dispatch_sync
pelvane_handle_new
pelvane_handle_object
pelvane_handle_release
pelvane_init_runtime_table
pelvane_new_shutdown_callback
pelvane_register_post_function
pelvane_release_message_u16
pelvane_release_message_u32
pelvane_release_message_u64
pelvane_release_message_u8
pelvane_release_sync_result"

# Sanitizer builds add the runtime's own interceptors; only our names count there.
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -v -E '^(__asan|__ubsan|__sanitizer|__lsan)' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

output=$("$check" "$library")
echo "$output"
echo "$output" | grep -qx "reply 0005000000302e312e30"
echo "$output" | grep -qE '^hash -?[0-9]+$'
