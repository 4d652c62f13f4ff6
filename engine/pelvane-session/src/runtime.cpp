#include "pelvane/session/runtime.hpp"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <atomic>
#include <optional>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/strand.hpp>

#include "pelvane/base/clock.hpp"
#include "pelvane/base/thread_name.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/startup_resume.hpp"

namespace pelvane::ffi {

namespace {

// The operation named when the runtime cannot be built for lack of system resources.
constexpr std::string_view kRuntimeStartOperation = "runtime_start";

// The bootstrap channel: room for one message, from the session thread to the starter.
struct Bootstrap {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<std::variant<std::shared_ptr<SessionRuntime>, std::string>> message;
  bool receiver_gone = false;
  bool sender_gone = false;

  // False when the starter no longer waits.
  bool send(std::variant<std::shared_ptr<SessionRuntime>, std::string> value) {
    std::lock_guard guard(lock);
    if (receiver_gone) return false;
    message = std::move(value);
    ready.notify_all();
    return true;
  }
};

struct ThreadStart {
  std::shared_ptr<Bootstrap> bootstrap;
  std::shared_ptr<Engine> engine;
  transport::TlsConfig server_config;
  int listen_fd = -1;
  std::optional<transport::ListenerControlReceiver> control;
};

// The runtime and the adopted listener, or the code that fails the start-up. Without
// descriptors or threads asio throws while it builds its reactor and pools; that must fail the
// start-up, not end the process.
struct RuntimeAndListener {
  std::shared_ptr<SessionRuntime> runtime;
  std::optional<transport::TlsListener> listener;
};

std::variant<RuntimeAndListener, std::string> build_runtime(ThreadStart& start) {
  RuntimeAndListener out;
  try {
    out.runtime = std::make_shared<SessionRuntime>();
  } catch (const std::system_error& error) {
    ::close(start.listen_fd);
    return transport_failure(transport::TransportError::io_failure(
                                 kRuntimeStartOperation, transport::IoError::from_error_code(error.code())))
        .code;
  }
  if (!out.runtime->start_workers()) {
    ::close(start.listen_fd);
    return std::string(codes::session_runtime_start);
  }
  if (start.listen_fd < 0) return out;  // a sending-only engine
  auto listener = transport::adopt_listener(out.runtime->executor(), start.listen_fd, start.server_config,
                                            transport::kListenerHandshakeTimeout, transport::kListenerIoTimeout);
  if (!listener) return std::string(listener.error().code());
  out.listener.emplace(std::move(listener).value());
  return out;
}

std::atomic<std::int64_t> g_bootstrap_delay_ms{0};

// Once any block above glibc's mapping threshold is freed, the threshold rises past its size:
// from then on every 4 MiB chunk buffer is carved from the arena of whichever blocking thread
// made it and stays there after its transfer, so each later send or resume adds a set of its
// own. A fixed threshold stops that rise: chunk buffers get mappings of their own and go back
// to the system when freed, while smaller blocks stay on the heap.
static_assert(kChunkBufferMapThreshold < core::kChunkSize);
void keep_chunk_buffers_mapped() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kChunkBufferMapThreshold)); });
}

void session_runtime_thread_main(ThreadStart start) {
  set_thread_name("pelvane-session");
  auto& engine = *start.engine;
  if (const auto delay = g_bootstrap_delay_ms.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  auto built = build_runtime(start);
  if (auto* code = std::get_if<std::string>(&built)) {
    start.bootstrap->send(std::move(*code));
    return;
  }
  auto runtime = std::get<RuntimeAndListener>(built).runtime;
  auto listener = std::move(std::get<RuntimeAndListener>(built).listener);
  if (!listener) {
    if (!start.bootstrap->send(runtime)) {
      engine_log(engine, "LISTENER accept_loop_exited reason=bootstrap_receiver_dropped");
    }
    return;
  }
  engine.listener.fd = listener->native_handle();
  engine.listener.running = true;
  auto local = transport::listener_local_addr(*listener);
  engine_log(engine, "LISTENER accept_loop_started transport=tls listener_port=" +
                         (local ? std::to_string(local->port) : std::string("unavailable")));
  if (!start.bootstrap->send(runtime)) {
    engine.listener.running = false;
    engine.listener.fd = -1;
    engine_log(engine, "LISTENER accept_loop_exited reason=bootstrap_receiver_dropped");
    return;
  }
  std::promise<void> finished;
  auto done = finished.get_future();
  // On a strand: the loop's waits race two branches whose cancellation must not run on two
  // worker threads at once.
  asio::co_spawn(asio::make_strand(runtime->executor()),
                 run_accept_loop(start.engine, runtime->executor(), std::move(listener), std::move(*start.control),
                                 start.server_config),
                 [&finished](std::exception_ptr) { finished.set_value(); });
  done.wait();
  engine.listener.running = false;
  engine.listener.fd = -1;
  engine_log(engine, "LISTENER accept_loop_exited reason=runtime_stopped");
}

}  // namespace

CodeResult<void> start_session_runtime(const std::shared_ptr<Engine>& engine,
                                       transport::TlsConfig server_config, int listen_fd) {
  keep_chunk_buffers_mapped();
  auto bootstrap = std::make_shared<Bootstrap>();
  auto [sender, receiver] = transport::make_listener_control_queue();
  ThreadStart start{bootstrap, engine, std::move(server_config), listen_fd, std::move(receiver)};
  auto held = std::make_shared<ThreadStart>(std::move(start));
  const bool started = start_thread(
      "pelvane-session",
      [held] {
        auto bootstrap = held->bootstrap;
        session_runtime_thread_main(std::move(*held));
        std::lock_guard guard(bootstrap->lock);
        bootstrap->sender_gone = true;
        bootstrap->ready.notify_all();
      },
      engine_spawn_log(engine));
  if (!started) {
    ::close(listen_fd);
    return fail(code_failure(codes::session_thread_start));
  }
  std::unique_lock guard(bootstrap->lock);
  bootstrap->ready.wait_for(guard, kRuntimeStartWait, [&] { return bootstrap->message || bootstrap->sender_gone; });
  if (!bootstrap->message) {
    bootstrap->receiver_gone = true;
    return fail(code_failure(codes::session_runtime_timeout));
  }
  auto message = std::move(*bootstrap->message);
  if (auto* code = std::get_if<std::string>(&message)) {
    // The thread still holds what it built until it ends; a failed start-up hands back every
    // descriptor before it returns.
    bootstrap->ready.wait_for(guard, kRuntimeStartWait, [&] { return bootstrap->sender_gone; });
    return fail(code_failure(*code));
  }
  guard.unlock();
  {
    std::lock_guard runtime_guard(engine->runtime.lock);
    engine->runtime.runtime = std::get<std::shared_ptr<SessionRuntime>>(std::move(message));
  }
  {
    std::lock_guard control_guard(engine->listener.control_lock);
    engine->listener.control = std::move(sender);
  }
  std::shared_ptr<SessionRuntime> runtime;
  {
    std::lock_guard runtime_guard(engine->runtime.lock);
    runtime = engine->runtime.runtime;
  }
  spawn_task(asio::make_strand(runtime->executor()), "run_session_supervisor", run_session_supervisor(engine),
      engine_spawn_log(engine));
  return {};
}

void set_bootstrap_delay_for_testing(std::chrono::milliseconds delay) { g_bootstrap_delay_ms = delay.count(); }

asio::awaitable<void> run_session_supervisor(std::shared_ptr<Engine> engine) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Subscribed before the pass: a signal raised during it starts the next one at once.
    auto ticket = engine->sessions.maintenance.subscribe(executor);
    engine->events().maintenance_pass(engine);
    spawn_startup_resumes(engine);
    (void)co_await ticket.wait(transport::deadline_after(transport::Duration::from_secs(1)));
  }
}

}  // namespace pelvane::ffi
