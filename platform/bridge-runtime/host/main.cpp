// pelvane-bridge-host: a test-only UI stand-in that loads libpelvane_ffi through the bridge
// runtime and makes one call.
//
//   pelvane-bridge-host LIB call ID [HEX] [--capacity N]
//   pelvane-bridge-host LIB stream ID [HEX] [--items N] [--seconds S]
//
// call prints "reply <hex of the whole message>". stream appends a fresh stream port (as a
// text) to the HEX arguments, prints the reply, then "item <hex>" for every stream message of
// first byte 0 and "closed" for message 2, until the stream closes, N items came or S seconds
// (default 10) passed. --capacity hands the engine a zero-filled buffer of N bytes (at least
// the HEX length) with only the HEX bytes written. Exit 0; 2 for a bad command line; 1 when the library does not load or no
// reply comes.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pelvane/bridge_runtime/runtime.hpp"
#include "pelvane/bridge/records.hpp"

namespace {

using pelvane::bridge_runtime::Runtime;

int usage() {
  std::fprintf(stderr,
               "usage: pelvane-bridge-host LIB call ID [HEX] [--capacity N]\n"
               "       pelvane-bridge-host LIB stream ID [HEX] [--items N] [--seconds S]\n");
  return 2;
}

std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::optional<long> parse_number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

// Messages of one port, in arrival order.
struct Inbox {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::vector<std::uint8_t>> messages;

  pelvane::bridge_runtime::PortHandler handler() {
    return [this](const std::uint8_t* data, std::size_t length) {
      std::lock_guard guard(lock);
      messages.emplace_back(data, data + length);
      arrived.notify_all();
    };
  }
  std::optional<std::vector<std::uint8_t>> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock);
    if (!arrived.wait_until(guard, deadline, [&] { return !messages.empty(); })) return std::nullopt;
    auto message = std::move(messages.front());
    messages.pop_front();
    return message;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string library = argv[1];
  const std::string mode = argv[2];
  if (mode != "call" && mode != "stream") return usage();
  const auto id = parse_number(argv[3]);
  if (!id || *id > 0x7fffffff) return usage();
  std::vector<std::uint8_t> arguments;
  long items = -1;
  long seconds = 10;
  long capacity = -1;
  int i = 4;
  if (i < argc && std::string(argv[i]).rfind("--", 0) != 0) {
    auto parsed = parse_hex(argv[i]);
    if (!parsed) return usage();
    arguments = std::move(*parsed);
    ++i;
  }
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const auto value = parse_number(argv[++i]);
    if (!value) return usage();
    if (option == "--capacity" && mode == "call") {
      capacity = *value;
    } else if (mode != "stream") {
      return usage();
    } else if (option == "--items") {
      items = *value;
    } else if (option == "--seconds") {
      seconds = *value;
    } else {
      return usage();
    }
  }

  auto engine = pelvane::bridge_runtime::open_engine_library(library, pelvane::ffi::bridge::kContentHash);
  if (!engine) {
    std::fprintf(stderr, "pelvane-bridge-host: %s\n", engine.error().c_str());
    return 1;
  }
  Runtime& runtime = Runtime::instance();
  runtime.bind(*engine);

  Inbox replies;
  Inbox stream;
  const std::int64_t reply_port = runtime.open_port(replies.handler());
  if (mode == "stream") {
    const std::string port_text = std::to_string(runtime.open_port(stream.handler()));
    const auto length = static_cast<std::int32_t>(port_text.size());
    const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&length);
    arguments.insert(arguments.end(), length_bytes, length_bytes + 4);
    arguments.insert(arguments.end(), port_text.begin(), port_text.end());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (capacity >= 0) {
    if (static_cast<std::size_t>(capacity) < arguments.size() || capacity > 0x7fffffff) return usage();
    const auto& e = runtime.engine();
    std::uint8_t* buffer = e.buffer_alloc(static_cast<std::int32_t>(capacity));
    if (!arguments.empty()) std::memcpy(buffer, arguments.data(), arguments.size());
    e.dispatch(static_cast<std::int32_t>(*id), reply_port, buffer, static_cast<std::int32_t>(capacity),
               static_cast<std::int32_t>(arguments.size()));
  } else {
    runtime.call(static_cast<std::int32_t>(*id), reply_port, arguments);
  }

  int status = 0;
  if (auto reply = replies.next(deadline)) {
    std::printf("reply %s\n", to_hex(reply->data(), reply->size()).c_str());
  } else {
    std::fprintf(stderr, "pelvane-bridge-host: no reply within %ld seconds\n", seconds);
    status = 1;
  }
  if (mode == "stream" && status == 0) {
    long received = 0;
    while (items < 0 || received < items) {
      auto message = stream.next(deadline);
      if (!message) break;
      if (!message->empty() && (*message)[0] == 2) {
        std::printf("closed\n");
        std::fflush(stdout);
        // Anything after the close would be a fault: report it.
        while (auto extra = stream.next(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
          std::printf("after-close %s\n", to_hex(extra->data(), extra->size()).c_str());
        }
        break;
      }
      const char* word = !message->empty() && (*message)[0] == 0 ? "item" : "other";
      std::printf("%s %s\n", word, to_hex(message->data(), message->size()).c_str());
      ++received;
    }
  }
  // A second answer on the reply port would be a fault: report it.
  {
    std::lock_guard guard(replies.lock);
    for (const auto& extra : replies.messages) std::printf("extra %s\n", to_hex(extra.data(), extra.size()).c_str());
  }
  std::fflush(stdout);
  runtime.shutdown();
  return status;
}
