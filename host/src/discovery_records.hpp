#pragma once
// The texts of native discovery: the advertisement the UI asks for, the instance name and TXT
// record the host publishes, and how a resolved instance's TXT record, port and addresses are
// read back. Nothing from a TXT record is trusted here: texts pass to the UI, the engine checks
// them. Pure functions, any thread.

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pelvane/channels/value.hpp>

namespace pelvane::host {

inline constexpr std::string_view kDiscoveryServiceType = "_pelvane._tcp";
inline constexpr std::string_view kDiscoveryDomain = "local";

struct NativeDiscoveryAdvertisement {
  std::string id;            // never empty
  std::string name;          // never empty
  std::int64_t port = 0;     // 1 to 65535
  std::string capabilities;  // as the UI sent it; may be empty
  bool operator==(const NativeDiscoveryAdvertisement&) const = default;
};

// The "start" arguments: a map with text keys holding a non-empty text "id" and "name", an
// integer "port" from 1 to 65535 and a text "capabilities". Types are checked exactly.
std::optional<NativeDiscoveryAdvertisement> parseAdvertisement(const channels::Value& arguments);

// FNV-1a (32-bit) of the name's UTF-8 bytes as 8 lower-case hex digits.
std::string nameRevision(std::string_view name);
// "Pelvane-" + the id's first 8 characters (grapheme clusters) + "-" + nameRevision(name).
std::string instanceName(const NativeDiscoveryAdvertisement& advertisement);
// The five TXT entries in order: v, id, name, caps, port.
std::vector<std::pair<std::string, std::string>> txtEntries(const NativeDiscoveryAdvertisement& advertisement);

// name + "." + type + "." + domain + ".", e.g. "Pelvane-0a1b2c3d-5f3e9a11._pelvane._tcp.local.".
std::string fullServiceName(std::string_view name, std::string_view type, std::string_view domain);

// TXT strings in record order to key -> text. An entry without "=" is the key with an empty
// value, a repeated key keeps its first value, an empty key is skipped; any kept key or value
// that is not UTF-8 makes the whole record undecodable (nothing).
std::optional<std::map<std::string, std::string>> decodeTxtRecord(const std::vector<std::string>& strings);

// A TXT "port": optional sign and decimal digits only, within 64 bits.
std::optional<std::int64_t> parseTxtPort(std::string_view text);
// "caps" split at every ",", empty parts dropped, order kept.
std::vector<std::string> splitCapabilities(std::string_view caps);

// "ip:port" or "[v6%index]:port" from a socket address (getnameinfo, numeric); a scope that
// getnameinfo gives as an interface name becomes that interface's index. Nothing when the
// address does not convert.
std::optional<std::string> numericSocketAddress(const sockaddr* address, socklen_t length);

}  // namespace pelvane::host
