// pelvane-bridge-exit-race: a host that exits while the engine answers its calls. One host
// thread keeps calling (valid calls, answered by the bridge's workers, and malformed ones,
// answered on the calling thread); the post function wakes the host's loop with a write to a
// pipe. At exit the host cancels every thread it saw in its post function, calls its shutdown
// callback and waits for the cancelled threads to end. Exit 0 when they all ended; a thread
// whose cancellation the engine swallowed takes the process down instead.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "pelvane_ffi.h"

namespace {

constexpr int kMaxThreads = 64;
constexpr long kCallsBeforeExit = 2000;
constexpr int kEngineVersion = 11;
constexpr int kUnknownFunction = 0;
constexpr time_t kJoinSeconds = 60;

int g_wake[2] = {-1, -1};
std::atomic<long> g_posts{0};
pthread_t g_seen[kMaxThreads];
std::atomic<int> g_seen_count{0};
pthread_mutex_t g_seen_lock = PTHREAD_MUTEX_INITIALIZER;

void remember_caller() {
  const pthread_t self = pthread_self();
  pthread_mutex_lock(&g_seen_lock);
  const int count = g_seen_count.load();
  bool known = false;
  for (int i = 0; i < count && !known; ++i) known = pthread_equal(g_seen[i], self) != 0;
  if (!known && count < kMaxThreads) {
    g_seen[count] = self;
    g_seen_count.store(count + 1);
  }
  pthread_mutex_unlock(&g_seen_lock);
}

bool post(int64_t, PelvaneMessage* message) {
  remember_caller();
  // Taken over before the wake-up, so a cancelled poster leaks nothing.
  message->finalizer(message->finalizer_context, message->data);
  g_posts.fetch_add(1);
  // The wake-up of the host's loop; a full pipe already wakes it.
  const char byte = 1;
  (void)!::write(g_wake[1], &byte, 1);
  return true;
}

void* keep_calling(void*) {
  for (;;) {
    pelvane_dispatch(kEngineVersion, 1, pelvane_buffer_alloc(0), 0, 0);
    pelvane_dispatch(kUnknownFunction, 2, pelvane_buffer_alloc(0), 0, 0);
    pthread_testcancel();
  }
  return nullptr;
}

}  // namespace

int main() {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  pelvane_register_post_function(&post);
  void (*shutdown)(void) = pelvane_new_shutdown_callback();

  pthread_t caller;
  if (pthread_create(&caller, nullptr, &keep_calling, nullptr) != 0) return 2;
  while (g_posts.load() < kCallsBeforeExit) sched_yield();

  // Exit: the threads inside the post function are cancelled while the calls go on.
  const int count = g_seen_count.load();
  for (int i = 0; i < count; ++i) pthread_cancel(g_seen[i]);
  shutdown();
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kJoinSeconds;
  for (int i = 0; i < count; ++i) {
    if (pthread_timedjoin_np(g_seen[i], nullptr, &deadline) != 0) {
      std::fprintf(stderr, "pelvane-bridge-exit-race: a cancelled thread did not end\n");
      return 3;
    }
  }
  std::exit(0);
}
