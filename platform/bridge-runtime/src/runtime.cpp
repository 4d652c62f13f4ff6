/*
 * Moves messages from the thread the engine posts on to an event loop. post queues a message with
 * its port's handler; drain, run by the runtime's own thread or by the executor, routes each item
 * and then finalises it. Items on the internal UI port run or drop a registered function, others
 * go to port handlers. One mutex guards the shared state and is released before handlers and
 * engine functions run, since these may come back into the runtime. bind must precede call and
 * register_ui_function, which use the engine table.
 */
#include "pelvane/bridge_runtime/runtime.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "pelvane/base/thread_name.hpp"

namespace pelvane::bridge_runtime {
namespace {

// The message struct is copied, but its data pointer still refers to the poster's bytes, so a
// queued item must reach finalise exactly once. Sharing the handler keeps it alive if the port is
// closed while the item waits or runs.
struct Queued {
  std::int64_t port = 0;
  std::int32_t kind = 0;
  PelvaneMessage message{};
  std::shared_ptr<PortHandler> handler;
  bool one_shot = false;
};

void finalise(PelvaneMessage& m) {
  if (m.finalizer != nullptr) m.finalizer(m.finalizer_context, m.data);
}

}  // namespace

struct Runtime::Impl {
  // Everything below the lock is guarded by it; handlers and finalisers run without it.
  mutable std::mutex lock;
  std::condition_variable wake;
  std::map<std::int64_t, std::pair<std::shared_ptr<PortHandler>, bool>> ports;
  // Starts at 1 because ui_port uses 0 for "not opened yet". When bind comes first, the UI port is
  // 1 and the first open_port returns 2.
  std::int64_t next_port = 1;
  std::deque<Queued> queue;
  Executor executor;
  std::thread loop;
  bool stopping = false;
  bool shut_down = false;
  EntryPoints engine;
  bool bound = false;
  void (*shutdown_callback)() = nullptr;
  std::int64_t ui_port = 0;
  // Owns the functions by handle. The engine was given the bare address, which does not change
  // when the unique_ptr moves into the map.
  std::map<std::uint64_t, std::unique_ptr<UiFunction>> functions;

  void drain();
  void run_loop();
  void answer_ui_call(const std::uint8_t* data, std::size_t length);
  void drop_ui_function(const std::uint8_t* data, std::size_t length);
};

Runtime& Runtime::instance() {
  // Destroying a static object at exit with the loop thread still joinable would call
  // std::terminate; this pointer is never deleted.
  static auto* runtime = new Runtime;  // lives as long as the engine may post
  return *runtime;
}

Runtime::Runtime() : m_impl(std::make_unique<Impl>()) {}

void Runtime::set_executor(Executor executor) {
  std::lock_guard lock(m_impl->lock);
  m_impl->executor = std::move(executor);
}

void Runtime::bind(const EntryPoints& engine) {
  bool take_callback = false;
  {
    std::lock_guard lock(m_impl->lock);
    m_impl->engine = engine;
    m_impl->bound = true;
    take_callback = m_impl->shutdown_callback == nullptr;
    // Opened once, with an empty handler: drain deals with kinds 1 and 2 on this port itself and
    // skips kind 0.
    if (m_impl->ui_port == 0) {
      m_impl->ui_port = m_impl->next_port++;
      m_impl->ports.emplace(m_impl->ui_port, std::make_pair(std::make_shared<PortHandler>(), false));
    }
    // An executor set before bind prevents this thread from being started.
    if (!m_impl->executor && !m_impl->loop.joinable()) m_impl->loop = std::thread([impl = m_impl.get()] { impl->run_loop(); });
  }
  // Messages can arrive from here on, so the UI port and the engine table are set up first.
  engine.register_post_function(&Runtime::post);
  engine.init_runtime_table(nullptr);
  if (take_callback) {
    auto callback = engine.new_shutdown_callback();
    std::lock_guard lock(m_impl->lock);
    m_impl->shutdown_callback = callback;
  }
}

const EntryPoints& Runtime::engine() const { return m_impl->engine; }

std::int64_t Runtime::open_port(PortHandler handler, bool one_shot) {
  std::lock_guard lock(m_impl->lock);
  const std::int64_t port = m_impl->next_port++;
  m_impl->ports.emplace(port, std::make_pair(std::make_shared<PortHandler>(std::move(handler)), one_shot));
  return port;
}

void Runtime::close_port(std::int64_t port) {
  std::lock_guard lock(m_impl->lock);
  m_impl->ports.erase(port);
}

void Runtime::call(std::int32_t id, std::int64_t reply_port, const std::vector<std::uint8_t>& arguments) {
  const auto& e = m_impl->engine;
  const auto length = static_cast<std::int32_t>(arguments.size());
  // The engine's allocator supplies the buffer, and it is not freed here after dispatch.
  std::uint8_t* buffer = e.buffer_alloc(length);
  if (length > 0) std::memcpy(buffer, arguments.data(), arguments.size());
  e.dispatch(id, reply_port, buffer, length, length);
}

std::uint64_t Runtime::register_ui_function(UiFunction function) {
  auto owned = std::make_unique<UiFunction>(std::move(function));
  std::int64_t port;
  {
    std::lock_guard lock(m_impl->lock);
    port = m_impl->ui_port;
  }
  const std::uint64_t handle = m_impl->engine.handle_new(port, owned.get());
  std::lock_guard lock(m_impl->lock);
  m_impl->functions.emplace(handle, std::move(owned));
  return handle;
}

std::size_t Runtime::ui_function_count() const {
  std::lock_guard lock(m_impl->lock);
  return m_impl->functions.size();
}

bool Runtime::post(std::int64_t port, PelvaneMessage* message) {
  Impl& impl = *instance().m_impl;
  Executor executor;
  {
    std::lock_guard lock(impl.lock);
    // A false return means the message was neither queued nor finalised here.
    if (impl.shut_down) return false;
    const auto it = impl.ports.find(port);
    if (it == impl.ports.end()) return false;
    Queued item{port, message->kind, *message, it->second.first, it->second.second};
    // The port goes at post time, not at delivery, so a second message gets false even while the
    // first still waits.
    if (item.one_shot) impl.ports.erase(it);
    const bool was_empty = impl.queue.empty();
    impl.queue.push_back(std::move(item));
    // Three posts before the loop runs cause one wake-up: the first finds the queue empty, the
    // other two return here.
    if (!was_empty) return true;  // a drain is already on its way
    if (!impl.executor) {
      impl.wake.notify_one();
      return true;
    }
    executor = impl.executor;
  }
  executor([&impl] { impl.drain(); });
  return true;
}

void Runtime::Impl::drain() {
  for (;;) {
    std::deque<Queued> batch;
    {
      std::lock_guard guard(lock);
      // The swap leaves the queue empty, so a post made while this batch runs triggers a new
      // drain.
      batch.swap(queue);
    }
    if (batch.empty()) return;
    for (Queued& item : batch) {
      bool open = item.one_shot;
      std::int64_t function_port;
      {
        std::lock_guard guard(lock);
        // post has already removed a one-shot port, so its item counts as open. For other ports,
        // closing one while its item waits skips the handler, but the item is still finalised.
        if (!open) open = ports.contains(item.port);
        function_port = ui_port;
      }
      const auto* data = item.message.data;
      const auto length = static_cast<std::size_t>(item.message.length);
      if (open && item.port == function_port && item.kind == 1) {
        answer_ui_call(data, length);
      } else if (open && item.port == function_port && item.kind == 2) {
        drop_ui_function(data, length);
      } else if (open && item.kind == 0 && *item.handler) {
        (*item.handler)(data, length);
      }
      finalise(item.message);
    }
  }
}

void Runtime::Impl::run_loop() {
  set_thread_name("pelvane-ui-loop");
  std::unique_lock guard(lock);
  for (;;) {
    wake.wait(guard, [&] { return stopping || !queue.empty(); });
    if (stopping) return;
    // drain takes the same non-recursive mutex. A post made meanwhile is not lost, as the wait
    // checks the queue again before sleeping.
    guard.unlock();
    drain();
    guard.lock();
  }
}

void Runtime::Impl::answer_ui_call(const std::uint8_t* data, std::size_t length) {
  // Layout: 4 bytes call number, 8 bytes handle, then the arguments, so a 20-byte message carries
  // 8 argument bytes. memcpy is used because the handle at offset 4 may be unaligned.
  if (length < 12) return;
  std::uint32_t number;
  std::uint64_t handle;
  std::memcpy(&number, data, 4);
  std::memcpy(&handle, data + 4, 8);
  auto* function = static_cast<UiFunction*>(engine.handle_object(handle));
  if (function == nullptr) return;
  const std::vector<std::uint8_t> answer = (*function)(data + 12, length - 12);
  const auto size = static_cast<std::int32_t>(answer.size());
  std::uint8_t* buffer = engine.buffer_alloc(size);
  if (size > 0) std::memcpy(buffer, answer.data(), answer.size());
  engine.deliver_callback_result(static_cast<std::int32_t>(number), buffer, size, size);
}

void Runtime::Impl::drop_ui_function(const std::uint8_t* data, std::size_t length) {
  if (length < 8) return;
  std::uint64_t handle;
  std::memcpy(&handle, data, 8);
  // Declared before the guard and so destroyed after it: the function's captured state is freed
  // without the lock held.
  std::unique_ptr<UiFunction> dropped;
  std::lock_guard guard(lock);
  const auto it = functions.find(handle);
  if (it == functions.end()) return;
  dropped = std::move(it->second);
  functions.erase(it);
}

void Runtime::shutdown() {
  void (*callback)() = nullptr;
  std::deque<Queued> undelivered;
  {
    std::lock_guard lock(m_impl->lock);
    if (m_impl->shut_down) return;
    m_impl->shut_down = true;
    m_impl->stopping = true;
    callback = std::exchange(m_impl->shutdown_callback, nullptr);
    m_impl->ports.clear();
    undelivered.swap(m_impl->queue);
  }
  m_impl->wake.notify_all();
  // shut_down is already set and the lock is free, so a post made during the callback returns
  // false instead of blocking.
  if (callback != nullptr) callback();
  // A handler may call shutdown on the loop thread, which cannot join itself; run_loop then
  // returns after its current drain because stopping is set.
  if (m_impl->loop.joinable() && m_impl->loop.get_id() != std::this_thread::get_id()) m_impl->loop.join();
  {
    std::lock_guard lock(m_impl->lock);
    undelivered.insert(undelivered.end(), std::make_move_iterator(m_impl->queue.begin()),
                       std::make_move_iterator(m_impl->queue.end()));
    m_impl->queue.clear();
  }
  for (Queued& item : undelivered) finalise(item.message);
}

}  // namespace pelvane::bridge_runtime
