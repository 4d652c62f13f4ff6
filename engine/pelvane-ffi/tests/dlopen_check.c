/* A plain C program that loads libpelvane_ffi.so with dlopen(RTLD_NOW), calls engine_version
 * through the dispatcher and prints the reply: "hash N" then "reply HEX". */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "pelvane_ffi.h"

/* Holds at most 256 bytes of the reply. post fills it and main reads it once g_reply_length is no
   longer negative. */
static unsigned char g_reply[256];
/* -1 means that no reply has come yet, so an empty reply of length 0 still ends the wait in main. */
static atomic_long g_reply_length = -1;

static bool post(int64_t port, PelvaneMessage *message) {
  (void)port;
  /* Cuts a longer reply to the buffer size: 300 bytes would be stored and printed as 256. */
  long length = message->length < (long)sizeof g_reply ? (long)message->length : (long)sizeof g_reply;
  memcpy(g_reply, message->data, (size_t)length);
  /* The finalizer receives the data pointer, so the copy above has to be finished first. */
  message->finalizer(message->finalizer_context, message->data);
  /* Stored last, because main reads g_reply as soon as it sees a length of 0 or more. */
  atomic_store(&g_reply_length, length);
  return true;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  void *library = dlopen(argv[1], RTLD_NOW);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  int32_t (*content_hash)(void) = (int32_t (*)(void))dlsym(library, "pelvane_content_hash");
  void (*register_post)(PelvanePostFunction) = (void (*)(PelvanePostFunction))dlsym(library, "pelvane_register_post_function");
  uint8_t *(*alloc)(int32_t) = (uint8_t * (*)(int32_t)) dlsym(library, "pelvane_buffer_alloc");
  void (*dispatch)(int32_t, int64_t, uint8_t *, int32_t, int32_t) =
      (void (*)(int32_t, int64_t, uint8_t *, int32_t, int32_t))dlsym(library, "pelvane_dispatch");
  if (!content_hash || !register_post || !alloc || !dispatch) return 1;
  printf("hash %d\n", content_hash());
  register_post(post);
  dispatch(11, 1, alloc(0), 0, 0);
  /* Polls up to 1000 times with 10 ms pauses, so a missing reply ends the program with status 1
     after about 10 s. */
  for (int i = 0; i < 1000 && atomic_load(&g_reply_length) < 0; ++i) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  long length = atomic_load(&g_reply_length);
  if (length < 0) return 1;
  printf("reply ");
  for (long i = 0; i < length; ++i) printf("%02x", g_reply[i]);
  printf("\n");
  return 0;
}
