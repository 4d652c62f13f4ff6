#pragma once
// What the relay layer reports: the devices it knows only through relays, and its section of
// what the user sees (the local relay server, its clients and this device's saved relays).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelvane::ffi {

// A device known only through relays.
struct RelayPeerDevice {
  std::string device_id;  // peer id text
  std::string display_name;
  std::string platform;
  std::vector<std::string> addresses;
  bool reachable = false;
  bool verified = false;
  std::string verified_identity;  // 64 hex characters
  std::string relay_via;          // relay name when no address is known
  bool relay_capable = false;
  bool operator==(const RelayPeerDevice&) const = default;
};

// A client of the local relay server: registered now, or authorized before.
struct RelayClientEntry {
  std::string device_id;  // 64 hex characters
  std::string display_name;
  std::string platform;
  bool online = false;
  bool operator==(const RelayClientEntry&) const = default;
};

// A relay this device joined.
struct SavedRelayEntry {
  std::string relay_device_id;  // 64 hex characters
  std::string display_name;
  std::vector<std::string> addresses;
  bool connected = false;
  std::string detail;  // the last failure code
  bool operator==(const SavedRelayEntry&) const = default;
};

struct RelaySection {
  bool enabled = false;
  std::optional<std::uint16_t> fixed_port;
  bool port_conflict = false;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // "<kind> <address>"
  std::vector<RelayClientEntry> connected_clients;
  std::vector<RelayClientEntry> authorized_clients;
  std::vector<SavedRelayEntry> saved_relays;
  bool operator==(const RelaySection&) const = default;
};

}  // namespace pelvane::ffi
