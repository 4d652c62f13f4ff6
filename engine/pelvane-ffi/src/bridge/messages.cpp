#include "pelvane/ffi/bridge/messages.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pelvane/base/thread_name.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/ffi/bridge/streams.hpp"
#include "state.hpp"

namespace pelvane::ffi::bridge {
namespace detail {
namespace {

std::atomic<PelvanePostFunction> g_post{nullptr};
std::atomic<std::int64_t> g_holders{0};

// After the UI runtime shut down: accept, free and forget.
bool discard_message(std::int64_t, PelvaneMessage* message) {
  if (message->finalizer != nullptr) message->finalizer(message->finalizer_context, message->data);
  return true;
}

std::uint8_t g_empty_buffer[1];

// Set by the first exit handler that runs after a post function was registered: from then on
// the host's event loop and the objects behind its post function may already be gone.
std::atomic<bool> g_process_exiting{false};

void mark_process_exiting() { g_process_exiting.store(true, std::memory_order_release); }

}  // namespace

void register_post_function(PelvanePostFunction post) {
  static std::once_flag exit_hooks;
  std::call_once(exit_hooks, [] {
    std::atexit(&mark_process_exiting);
    std::at_quick_exit(&mark_process_exiting);
  });
  g_post.store(post, std::memory_order_release);
}
bool process_exiting() { return g_process_exiting.load(std::memory_order_acquire); }
PelvanePostFunction post_function() { return g_post.load(std::memory_order_acquire); }
bool ui_runtime_shut_down() { return post_function() == &discard_message; }
void add_runtime_holder() { g_holders.fetch_add(1, std::memory_order_acq_rel); }
void remove_runtime_holder() {
  if (g_holders.fetch_sub(1, std::memory_order_acq_rel) == 1) g_post.store(&discard_message, std::memory_order_release);
}

WorkerPool::WorkerPool(unsigned workers) {
  m_threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) m_threads.emplace_back([this, i] { run(i); });
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(m_lock);
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(m_lock);
  m_idle.wait(lock, [&] { return m_jobs.empty() && m_running == 0; });
}

void WorkerPool::run(unsigned index) {
  set_thread_name("pelvane-bridge-" + std::to_string(index));
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_lock);
      m_wake.wait(lock, [&] { return !m_jobs.empty(); });
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
      ++m_running;
    }
    job();  // jobs catch their own failures
    job = nullptr;
    {
      std::lock_guard lock(m_lock);
      --m_running;
      if (m_running == 0 && m_jobs.empty()) m_idle.notify_all();
    }
  }
}

WorkerPool& worker_pool() {
  // Never destroyed: workers may still run while the process exits.
  static WorkerPool* pool = [] {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return new WorkerPool(online > 0 ? static_cast<unsigned>(online) : 1u);
  }();
  return *pool;
}

std::uint8_t* allocate_buffer(std::int32_t length) {
  if (length <= 0) return g_empty_buffer;
  return static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(length), 1));
}

void release_buffer(std::uint8_t* buffer) {
  if (buffer != nullptr && buffer != g_empty_buffer) std::free(buffer);
}

}  // namespace detail

Writer result_message(Action action) {
  Writer w;
  w.put_fixed(static_cast<std::uint8_t>(action));
  return w;
}

Writer internal_failure_message(std::string_view text) {
  Writer w = result_message(Action::internal_failure);
  write_value(w, text);
  return w;
}

bool post_message(std::int64_t port, std::int32_t kind, Writer message) {
  OwnedBytes bytes = message.release();
  PelvaneMessage m{kind, 0, bytes.data, static_cast<std::int64_t>(bytes.length), nullptr, &pelvane_release_message_u8};
  if (detail::process_exiting()) {
    std::free(bytes.data);
    return false;
  }
  PelvanePostFunction post = detail::post_function();
  if (post != nullptr && post(port, &m)) return true;
  std::free(bytes.data);
  std::fprintf(stderr, "BRIDGE post_refused port=%lld kind=%d\n", static_cast<long long>(port), kind);
  return false;
}

namespace {

bool backtraces_enabled() {
  const char* value = std::getenv(kBacktraceVariable);
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::string failure_report(const std::string& message) {
  std::string report = message.empty() ? "internal failure without a message" : message;
  if (!backtraces_enabled()) return report;
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols == nullptr) return report;
  report += "\n\nbacktrace:";
  for (int i = 1; i < count; ++i) {
    report += "\n  ";
    report += symbols[i];
  }
  std::free(symbols);
  return report;
}

}  // namespace

InternalFailure::InternalFailure(const std::string& message)
    : std::runtime_error(message), m_report(failure_report(message)) {}

StreamSink::~StreamSink() { post_message(m_port, kKindResult, result_message(Action::stream_closed)); }

namespace {

// Each post encodes its snapshot: a transfer has at most 16 watchers, usually one.
class SinkDetailStream final : public DetailStream {
 public:
  explicit SinkDetailStream(std::shared_ptr<StreamSink> sink) : m_sink(std::move(sink)) {}
  bool post(const TransferDetailSnapshot& snapshot) override { return m_sink->post(snapshot); }

 private:
  std::shared_ptr<StreamSink> m_sink;
};

}  // namespace

std::shared_ptr<DetailStream> detail_stream(std::shared_ptr<StreamSink> sink) {
  if (!sink) return nullptr;
  return std::make_shared<SinkDetailStream>(std::move(sink));
}

namespace {

// The dashboard streams: each snapshot is encoded once and every stream gets its own copy of
// the bytes, which its post hands over.
class DashboardStreams final : public SnapshotListener {
 public:
  void published(const DashboardSnapshot& snapshot) override {
    std::lock_guard guard(m_lock);
    if (m_sinks.empty()) return;
    Writer item = result_message(Action::success);
    write_value(item, snapshot);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_sinks.size(); ++i) {
      Writer copy(item.size());
      copy.put(item.data(), item.size());
      if (post_message(m_sinks[i]->port(), kKindResult, std::move(copy))) {
        if (kept != i) m_sinks[kept] = std::move(m_sinks[i]);
        ++kept;
      } else {
        m_sinks[i].reset();  // the last reference closes the stream
      }
    }
    m_sinks.resize(kept);
  }

  // False when 16 are kept already (the sink is left with the caller).
  bool keep(std::shared_ptr<StreamSink>& sink) {
    std::lock_guard guard(m_lock);
    if (m_sinks.size() >= kMaxDashboardWatchers) return false;
    m_sinks.push_back(std::move(sink));
    return true;
  }

  std::size_t count() {
    std::lock_guard guard(m_lock);
    return m_sinks.size();
  }

 private:
  std::mutex m_lock;
  std::vector<std::shared_ptr<StreamSink>> m_sinks;
};

// Never destroyed: a publication may run while the process exits.
DashboardStreams& dashboard_streams() {
  static std::shared_ptr<DashboardStreams>* streams = [] {
    auto* cell = new std::shared_ptr<DashboardStreams>(std::make_shared<DashboardStreams>());
    set_snapshot_listener(process_dashboard(), *cell);
    return cell;
  }();
  return **streams;
}

}  // namespace

void keep_dashboard_stream(std::shared_ptr<StreamSink> sink) {
  if (!sink || dashboard_streams().keep(sink)) return;
  sink.reset();  // the 17th watcher: its stream closes after the first snapshot
}

std::size_t dashboard_watcher_count() { return dashboard_streams().count(); }

}  // namespace pelvane::ffi::bridge
