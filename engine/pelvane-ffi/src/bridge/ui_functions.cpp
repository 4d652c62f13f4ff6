/*
 * Lets the engine call functions that live in the UI. A handle starts as a table entry, is taken
 * over by one shared UiFunction, and leaves the table when that function's last owner goes, which
 * also posts a drop message to its port. A call parks its answer handler under a number and posts
 * that number, the handle and the arguments; deliver_callback_result later finds the handler by
 * the number. Handlers run outside the locks, so they may make further calls.
 */
#include "pelvane/ffi/bridge/ui_functions.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "pelvane/core/native_registry.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "state.hpp"

namespace pelvane::ffi::bridge {
namespace {

struct HandleEntry {
  std::int64_t port = 0;
  void* object = nullptr;
  bool taken = false;
  // Weak, so that the table does not keep the function alive: a taken entry is erased only by the
  // UiFunction destructor.
  std::weak_ptr<UiFunction> function;
};

struct HandleTable {
  std::mutex lock;
  // Numbers go up and are not reused, so a stale handle finds nothing rather than another object.
  std::uint64_t next = 1;
  std::map<std::uint64_t, HandleEntry> entries;
};

HandleTable& handles() {
  static auto* table = new HandleTable;
  return *table;
}

// Engine-to-UI calls waiting for their answer (pending-calls lock).
struct PendingCalls {
  std::mutex lock;
  std::atomic<std::uint32_t> next{1};
  std::map<std::uint32_t, UiAnswerHandler> waiting;
};

PendingCalls& pending_calls() {
  static auto* calls = new PendingCalls;
  return *calls;
}

// Publish function slot (own lock). Never destroyed: its function's release would post while
// the process exits.
std::mutex g_publish_lock;
std::shared_ptr<UiFunction>& g_publish = *new std::shared_ptr<UiFunction>();

void log_call_failure(const std::string& failure) {
  std::fprintf(stderr, "BRIDGE ui_call_failed reason=%s\n", failure.c_str());
}

}  // namespace

UiFunction::~UiFunction() {
  {
    // The entry goes before the message is posted, so the handle is already unknown here when the
    // UI hears of the drop.
    HandleTable& table = handles();
    std::lock_guard lock(table.lock);
    table.entries.erase(m_handle);
  }
  Writer w;
  w.put_fixed(m_handle);
  post_message(m_port, kKindUiHandleDropped, std::move(w));
}

std::uint64_t new_handle(std::int64_t port, void* object) {
  HandleTable& table = handles();
  std::lock_guard lock(table.lock);
  const std::uint64_t handle = table.next++;
  table.entries.emplace(handle, HandleEntry{port, object, false, {}});
  return handle;
}

void* handle_object(std::uint64_t handle) {
  HandleTable& table = handles();
  std::lock_guard lock(table.lock);
  const auto it = table.entries.find(handle);
  return it == table.entries.end() ? nullptr : it->second.object;
}

// Erases only an entry that nobody has taken over. A taken one stays until its UiFunction is
// destroyed, and an unknown handle is ignored.
void release_handle(std::uint64_t handle) {
  HandleTable& table = handles();
  std::lock_guard lock(table.lock);
  const auto it = table.entries.find(handle);
  if (it != table.entries.end() && !it->second.taken) table.entries.erase(it);
}

bool handle_known(std::uint64_t handle) {
  HandleTable& table = handles();
  std::lock_guard lock(table.lock);
  return table.entries.contains(handle);
}

// Callers share one UiFunction per handle: the first call creates it, later ones lock the weak
// reference. Two objects for one handle would post two drop messages.
std::shared_ptr<UiFunction> take_over_handle(std::uint64_t handle) {
  HandleTable& table = handles();
  std::lock_guard lock(table.lock);
  const auto it = table.entries.find(handle);
  if (it == table.entries.end()) return nullptr;
  if (it->second.taken) return it->second.function.lock();  // null while its last owner is going away
  auto function = std::make_shared<UiFunction>(handle, it->second.port);
  it->second.taken = true;
  it->second.function = function;
  return function;
}

void call_ui_function(const UiFunction& function, const Writer& arguments, UiAnswerHandler done) {
  // After shutdown the discarding post function accepts messages and drops them, so no answer
  // would ever come. The call therefore fails at once, on the caller's thread.
  if (detail::ui_runtime_shut_down()) {
    done(fail(std::string("the UI runtime has shut down")));
    return;
  }
  PendingCalls& calls = pending_calls();
  const std::uint32_t number = calls.next.fetch_add(1, std::memory_order_relaxed);
  {
    // Parked before the post, because the answer may arrive on another thread before post_message
    // returns.
    std::lock_guard lock(calls.lock);
    calls.waiting.emplace(number, std::move(done));
  }
  // The call number takes 4 bytes and the handle 8, so 5 bytes of arguments make a message of 17.
  Writer message(4 + 8 + arguments.size());
  message.put_fixed(number);
  message.put_fixed(function.handle());
  message.put(arguments.data(), arguments.size());
  if (post_message(function.port(), kKindUiCall, std::move(message))) return;
  // Refused: nobody will answer, so fail the caller now instead of leaving it waiting.
  UiAnswerHandler refused;
  {
    std::lock_guard lock(calls.lock);
    const auto it = calls.waiting.find(number);
    // If the entry is gone, an answer has already claimed the handler, and calling it here would
    // run it twice.
    if (it == calls.waiting.end()) return;
    refused = std::move(it->second);
    calls.waiting.erase(it);
  }
  refused(fail(std::string("the UI did not take the call of its function")));
}

// Turns the UI's answer buffer into a UiAnswer and runs the handler parked for that call. The
// buffer is released here in either case, also when the number is unknown or already answered. Its
// first byte is the outcome: 0 is followed by the result bytes, 1 by an encoded error text, and
// any other value is reported as a failure.
void deliver_callback_result(std::int32_t call_number, std::uint8_t* buffer, std::int32_t capacity,
                             std::int32_t written) {
  detail::worker_pool();
  UiAnswerHandler done;
  {
    PendingCalls& calls = pending_calls();
    std::lock_guard lock(calls.lock);
    // The number comes back signed; the cast restores it, so -1 finds call 4294967295.
    const auto it = calls.waiting.find(static_cast<std::uint32_t>(call_number));
    if (it != calls.waiting.end()) {
      done = std::move(it->second);
      calls.waiting.erase(it);
    }
  }
  if (!done) {
    detail::release_buffer(buffer);
    return;
  }
  // `written` is what the UI claims, `capacity` what the buffer holds. With written 9 and capacity
  // 6, readable is 6 and the answer is refused; with written 0 the "empty answer" failure below
  // stands.
  const std::size_t readable = buffer != nullptr && capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
  const std::size_t length = written > 0 ? std::min(static_cast<std::size_t>(written), readable) : 0;
  UiAnswer answer = fail(std::string("the UI function gave an empty answer"));
  if (written > 0 && static_cast<std::size_t>(written) > readable) {
    answer = fail(end_check_text(written, readable));
  } else if (length > 0 && buffer[0] == 0) {
    answer = std::vector<std::uint8_t>(buffer + 1, buffer + length);
  } else if (length > 0 && buffer[0] == 1) {
    Reader r(buffer + 1, length - 1);
    const auto message = read<std::string>(r);
    if (!r.failed() && r.position() != length - 1) r.fail(end_check_text(static_cast<std::int64_t>(length - 1), r.position()));
    answer = fail(r.failed() ? r.failure() : "the UI function failed: " + message);
  } else if (length > 0) {
    answer = fail("the UI function answered with action " + std::to_string(buffer[0]));
  }
  detail::release_buffer(buffer);
  done(std::move(answer));
}

void watch_directory_files(std::shared_ptr<UiFunction> open, std::shared_ptr<UiFunction> release) {
  core::set_directory_files_watcher(
      [open](std::string locator, std::function<void(std::string)> answer) {
        Writer arguments;
        write_value(arguments, locator);
        call_ui_function(*open, arguments, [answer = std::move(answer)](UiAnswer reply) {
          std::string failure;
          std::optional<std::string> locator;
          if (reply) {
            locator = decode<std::string>(*reply, &failure);
          } else {
            failure = reply.error();
          }
          if (!locator) log_call_failure(failure);
          // Anything but a file locator fails the source as "file.source_permission".
          answer(locator.value_or(std::string()));
        });
      },
      [release](std::string lease_id) {
        Writer arguments;
        write_value(arguments, lease_id);
        call_ui_function(*release, arguments, [](UiAnswer reply) {
          if (!reply) log_call_failure(reply.error());
        });
      });
}

void watch_receive_files(std::shared_ptr<UiFunction> publish) {
  std::shared_ptr<UiFunction> previous;
  {
    std::lock_guard lock(g_publish_lock);
    previous = std::exchange(g_publish, std::move(publish));
  }
  // `previous` goes here, outside the lock, and tells the UI.
}

void clear_publish_function_for_testing() { watch_receive_files(nullptr); }

// Accepts 1 to 64 characters from a-z, 0-9, '.', ':' and '_'; anything else becomes
// "invalid_result". The flag depends only on the part before the first colon: "album_failed:x"
// sets it, "in_place:album_rename" does not.
PublishCode sanitize_publish_code(std::string_view answer) {
  bool valid = !answer.empty() && answer.size() <= 64;
  for (const char c : answer) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_')) valid = false;
  }
  if (!valid) return {"invalid_result", false};
  const std::string_view head = answer.substr(0, answer.find(':'));
  return {std::string(answer), head == "saved" || head == "album_failed"};
}

void publish_received_file(const std::string& path, const std::function<bool()>& read_album_preference,
                           std::function<void(PublishOutcome)> done) {
  std::shared_ptr<UiFunction> publish;
  {
    // The copied pointer keeps the function alive through this call even if watch_receive_files
    // replaces it meanwhile.
    std::lock_guard lock(g_publish_lock);
    publish = g_publish;
  }
  if (!publish) {
    engine_log_throttled(process_dashboard(), "RECV publish no_adapter", "RECV publish result=no_adapter");
    done(PublishOutcome{});
    return;
  }
  const bool album = read_album_preference();
  Writer arguments;
  write_value(arguments, path);
  write_value(arguments, album);
  write_value(arguments, false);
  call_ui_function(*publish, arguments, [album, done = std::move(done)](UiAnswer reply) {
    PublishOutcome outcome;
    // Set before the reply is examined: it tells that a publish function was there to call, not
    // that the call succeeded. A failed call shows in `failure`.
    outcome.published = true;
    std::optional<std::string> text;
    if (reply) text = decode<std::string>(*reply, &outcome.failure);
    else outcome.failure = reply.error();
    if (!text) {
      done(std::move(outcome));
      return;
    }
    outcome.code = sanitize_publish_code(*text);
    const std::string& code = outcome.code.code;
    if (code != "saved" && code != "retained" && code != "in_place" && code != "in_place:album_rename" &&
        code != "in_place:album_update") {
      engine_log_throttled(process_dashboard(), "RECV publish " + code,
                           "RECV publish result=" + code + " album=" + (album ? "true" : "false"));
    }
    done(std::move(outcome));
  });
}

}  // namespace pelvane::ffi::bridge
