#pragma once
// Messages from the engine to UI ports: results, stream items and the closing message, posted
// through the UI runtime's post function. Every function here may be called from any thread.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pelvane/dashboard/system_log.hpp"
#include "pelvane/ffi/bridge/codec.hpp"

namespace pelvane::ffi::bridge {

// First byte of a result message.
enum class Action : std::uint8_t { success = 0, error = 1, stream_closed = 2, internal_failure = 3 };

// Message kinds of the post function.
inline constexpr std::int32_t kKindResult = 0;
inline constexpr std::int32_t kKindUiCall = 1;
inline constexpr std::int32_t kKindUiHandleDropped = 2;

// A writer whose first byte is the action.
Writer result_message(Action action);
// Action 3 and the text.
Writer internal_failure_message(std::string_view text);

// Posts the bytes to the port and hands them over. Without a post function, or when it refuses,
// the bytes are freed here and a warning is logged. Returns whether the UI took the message.
bool post_message(std::int64_t port, std::int32_t kind, Writer message);

// A violated internal assumption inside a body or encoder: the job answers action 3 with the
// message (and the backtrace, when backtraces are switched on). Never crosses the component.
class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& message);
  // The message, followed by the backtrace captured at construction when there is one.
  const std::string& report() const { return m_report; }

 private:
  std::string m_report;
};

// Backtraces of internal failures are captured while the environment sets kBacktraceVariable
// (dashboard/system_log.hpp) to a value other than "0".

// The engine's end of one UI stream. Shared by the body and the registries that keep the stream;
// when the last reference goes, the closing message 2 is posted to the port, once.
class StreamSink {
 public:
  explicit StreamSink(std::int64_t port) : m_port(port) {}
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;
  ~StreamSink();

  std::int64_t port() const { return m_port; }
  // Posts one item (action 0 followed by the value); false when the UI did not take it.
  template <class T>
  bool post(const T& item) {
    Writer w = result_message(Action::success);
    write_value(w, item);
    return post_message(m_port, kKindResult, std::move(w));
  }

 private:
  std::int64_t m_port;
};

}  // namespace pelvane::ffi::bridge
