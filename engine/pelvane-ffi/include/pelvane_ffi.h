/* The engine library's only public face: the bridge entry points of libpelvane_ffi.so.
 * Only bytes and plain machine values cross here; everything else in the library is hidden.
 *
 * Calls: the UI allocates an argument buffer with pelvane_buffer_alloc/resize, writes the
 * arguments and hands the buffer to pelvane_dispatch, which owns and releases it from then on.
 * The answer arrives later as one message on the reply port; see PelvaneMessage. */
#ifndef PELVANE_FFI_H
#define PELVANE_FFI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELVANE_FFI_EXPORT __attribute__((visibility("default")))

/* One message posted to a UI port. The struct lives only for the call of the post function;
 * data is handed over: after the post function returns true the runtime calls the finaliser
 * once, after false the engine does. */
typedef struct PelvaneMessage {
  int32_t kind;     /* 0 result or stream item, 1 call of a UI function, 2 UI function handle dropped */
  int32_t reserved; /* 0 */
  uint8_t *data;    /* 0: action byte + payload; 1: u32 call number, u64 handle, the arguments; 2: u64 handle */
  int64_t length;
  void *finalizer_context;
  void (*finalizer)(void *finalizer_context, void *data); /* frees data */
} PelvaneMessage;

/* Called from any engine thread; must not block. Returns whether the message was delivered. */
typedef bool (*PelvanePostFunction)(int64_t port, PelvaneMessage *message);

PELVANE_FFI_EXPORT void pelvane_register_post_function(PelvanePostFunction post);
PELVANE_FFI_EXPORT void pelvane_dispatch(int32_t function_id, int64_t reply_port, uint8_t *buffer,
                                         int32_t capacity, int32_t written);
PELVANE_FFI_EXPORT void pelvane_dispatch_sync(int32_t function_id, int64_t reply_port, uint8_t *buffer,
                                              int32_t capacity, int32_t written);
PELVANE_FFI_EXPORT int32_t pelvane_content_hash(void);
PELVANE_FFI_EXPORT uint8_t *pelvane_buffer_alloc(int32_t length);
PELVANE_FFI_EXPORT uint8_t *pelvane_buffer_resize(uint8_t *buffer, int32_t old_length, int32_t new_length);
PELVANE_FFI_EXPORT void pelvane_buffer_free(uint8_t *buffer, int32_t length);
PELVANE_FFI_EXPORT intptr_t pelvane_init_runtime_table(const void *table);
PELVANE_FFI_EXPORT void (*pelvane_new_shutdown_callback(void))(void);
PELVANE_FFI_EXPORT void pelvane_deliver_callback_result(int32_t call_number, uint8_t *buffer, int32_t capacity,
                                                        int32_t written);
PELVANE_FFI_EXPORT uint64_t pelvane_handle_new(int64_t port, void *object);
PELVANE_FFI_EXPORT void *pelvane_handle_object(uint64_t handle);
PELVANE_FFI_EXPORT void pelvane_handle_release(uint64_t handle);
PELVANE_FFI_EXPORT void pelvane_release_message_u8(void *context, void *data);
PELVANE_FFI_EXPORT void pelvane_release_message_u16(void *context, void *data);
PELVANE_FFI_EXPORT void pelvane_release_message_u32(void *context, void *data);
PELVANE_FFI_EXPORT void pelvane_release_message_u64(void *context, void *data);
PELVANE_FFI_EXPORT void pelvane_release_sync_result(void *result);

#ifdef __cplusplus
}
#endif

#endif /* PELVANE_FFI_H */
