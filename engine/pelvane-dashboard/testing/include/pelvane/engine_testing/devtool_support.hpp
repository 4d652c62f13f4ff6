#pragma once
// Helpers shared by the engine's devtool subcommands: line output that tests read while the
// process runs, and the argument forms they share.

#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::devtool {

// One line to stdout, flushed; safe from any thread.
inline void print_line(const std::string& line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::cout << line << std::endl;
}

inline std::string failure_line(const ffi::CodeFailure& failure) {
  return failure.detail.empty() ? failure.code : failure.code + " detail=" + failure.detail;
}

inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Comma-separated "a.b.c.d:port" / "[v6]:port"; an empty text is an empty list.
inline std::optional<std::vector<transport::SocketAddress>> parse_addresses(std::string_view text) {
  std::vector<transport::SocketAddress> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    auto address = transport::SocketAddress::parse(text.substr(0, comma));
    if (!address) return std::nullopt;
    out.push_back(*address);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return std::nullopt;
  }
  return out;
}

// ADDRS as the user types addresses (parse_socket_address): the error of the first bad one.
inline ffi::LinkResult<std::vector<transport::SocketAddress>> parse_address_list(std::string_view text) {
  std::vector<transport::SocketAddress> addresses;
  while (!text.empty()) {
    const auto comma = text.find(',');
    auto address = ffi::parse_socket_address(text.substr(0, comma));
    if (!address) return fail(std::move(address).error());
    addresses.push_back(*address);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return addresses;
}

// A device id: 64 lower-case hex characters.
inline std::optional<ffi::DeviceIdBytes> parse_device_id(std::string_view text) { return parse_hex_array<32>(text); }

// A PeerId text: 32 lower-case hex characters.
inline bool is_peer_id_text(std::string_view text) { return text.size() == 32 && parse_hex(text).has_value(); }

}  // namespace pelvane::devtool
