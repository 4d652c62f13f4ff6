/* A library that exports the engine's entry points but was built from another bridge
 * definition: its content hash differs. Nothing in it is ever called besides the hash. */
#include <stdbool.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t pelvane_content_hash(void) { return 12345; }
EXPORT void pelvane_register_post_function(void *post) { (void)post; }
EXPORT void pelvane_dispatch(int32_t id, int64_t port, uint8_t *b, int32_t c, int32_t w) { (void)id; (void)port; (void)b; (void)c; (void)w; }
EXPORT void pelvane_dispatch_sync(int32_t id, int64_t port, uint8_t *b, int32_t c, int32_t w) { (void)id; (void)port; (void)b; (void)c; (void)w; }
EXPORT uint8_t *pelvane_buffer_alloc(int32_t n) { (void)n; return 0; }
EXPORT uint8_t *pelvane_buffer_resize(uint8_t *b, int32_t o, int32_t n) { (void)b; (void)o; (void)n; return 0; }
EXPORT void pelvane_buffer_free(uint8_t *b, int32_t n) { (void)b; (void)n; }
EXPORT intptr_t pelvane_init_runtime_table(const void *t) { (void)t; return 0; }
static void nothing(void) {}
EXPORT void (*pelvane_new_shutdown_callback(void))(void) { return nothing; }
EXPORT void pelvane_deliver_callback_result(int32_t n, uint8_t *b, int32_t c, int32_t w) { (void)n; (void)b; (void)c; (void)w; }
EXPORT uint64_t pelvane_handle_new(int64_t port, void *o) { (void)port; (void)o; return 0; }
EXPORT void *pelvane_handle_object(uint64_t h) { (void)h; return 0; }
EXPORT void pelvane_handle_release(uint64_t h) { (void)h; }
