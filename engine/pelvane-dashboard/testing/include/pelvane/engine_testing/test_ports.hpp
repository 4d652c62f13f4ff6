#pragma once
// A stand-in for the UI runtime: records every message posted to each port and refuses posts to
// ports the test has closed. Installed as the bridge's post function.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "pelvane/ffi/bridge/codec.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane_ffi.h"

namespace pelvane::test_support {

class TestPorts {
 public:
  static TestPorts& install() {
    pelvane_register_post_function(&TestPorts::post);
    return instance();
  }

  void close(std::int64_t port) {
    std::lock_guard guard(m_lock);
    m_closed.insert(port);
  }
  // Stream items of type T posted to the port, in order.
  template <class T>
  std::vector<T> items(std::int64_t port) {
    std::lock_guard guard(m_lock);
    std::vector<T> out;
    for (const auto& message : m_messages[port]) {
      if (message.empty() || message[0] != 0) continue;
      std::vector<std::uint8_t> body(message.begin() + 1, message.end());
      if (auto item = ffi::bridge::decode<T>(body)) out.push_back(std::move(*item));
    }
    return out;
  }
  // Snapshots posted to the port, in order.
  std::vector<ffi::bridge::DashboardSnapshot> snapshots(std::int64_t port) {
    return items<ffi::bridge::DashboardSnapshot>(port);
  }
  // How many stream-closed messages the port got.
  int closings(std::int64_t port) {
    std::lock_guard guard(m_lock);
    int count = 0;
    for (const auto& message : m_messages[port]) count += message.size() == 1 && message[0] == 2;
    return count;
  }

 private:
  static bool post(std::int64_t port, PelvaneMessage* message) {
    TestPorts& self = instance();
    std::lock_guard guard(self.m_lock);
    if (self.m_closed.count(port)) return false;
    self.m_messages[port].emplace_back(message->data, message->data + message->length);
    message->finalizer(message->finalizer_context, message->data);
    return true;
  }
  static TestPorts& instance() {
    static TestPorts ports;
    return ports;
  }

  std::mutex m_lock;
  std::set<std::int64_t> m_closed;
  std::map<std::int64_t, std::vector<std::vector<std::uint8_t>>> m_messages;
};

}  // namespace pelvane::test_support
