#pragma once
// The bridge's process-wide state: the post-function slot with the count of UI runtime holders,
// and the worker pool, created once on first use and never destroyed.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pelvane_ffi.h"

namespace pelvane::ffi::bridge::detail {

// Post-function slot. Registration replaces any earlier function, including the discarding one
// installed when the last UI runtime holder lets go.
void register_post_function(PelvanePostFunction post);
PelvanePostFunction post_function();
// True while the slot holds the discarding function (the UI runtime has shut down).
bool ui_runtime_shut_down();
// True once the process has begun to exit (after a post function was registered): nothing is
// posted any more.
bool process_exiting();
void add_runtime_holder();
void remove_runtime_holder();

// One worker per online processor (at least one), one FIFO queue.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned workers);
  void submit(std::function<void()> job);
  // Blocks until the queue is empty and no job runs (tests and benchmarks).
  void wait_idle();
  unsigned size() const { return static_cast<unsigned>(m_threads.size()); }

 private:
  void run(unsigned index);

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_jobs;
  unsigned m_running = 0;
  std::vector<std::thread> m_threads;
};

// Creates the process-wide state on first use; concurrent first calls wait for the one creation.
WorkerPool& worker_pool();

// Argument buffers: zero-filled, released on every dispatch path.
std::uint8_t* allocate_buffer(std::int32_t length);
void release_buffer(std::uint8_t* buffer);

}  // namespace pelvane::ffi::bridge::detail
