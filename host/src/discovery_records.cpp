/*
 * Converts between the application's advertisement and the text forms used in service discovery.
 * One group checks a channel argument and builds the instance name and TXT entries to announce;
 * the other reads TXT strings, ports, capability lists and socket addresses back. The functions
 * share no state, and the parsers that can refuse input return nullopt instead of throwing.
 */
#include "discovery_records.hpp"

#include <net/if.h>
#include <netdb.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include <pelvane/base/utf8.hpp>

#include "notifications.hpp"

namespace pelvane::host {

std::optional<NativeDiscoveryAdvertisement> parseAdvertisement(const channels::Value& arguments) {
  const channels::Map* map = arguments.asMap();
  if (map == nullptr) return std::nullopt;
  for (const auto& [key, value] : *map) {
    if (key.string() == nullptr) return std::nullopt;
  }
  NativeDiscoveryAdvertisement out;
  const auto id = arguments.stringAt("id");
  const auto name = arguments.stringAt("name");
  const auto port = arguments.integerAt("port");
  const auto capabilities = arguments.stringAt("capabilities");
  // Capabilities must be present but may be empty, while id and name may not. Port 0 is refused,
  // so the port is always a concrete one.
  if (!id || id->empty() || !name || name->empty() || !port || *port < 1 || *port > 65535 || !capabilities) {
    return std::nullopt;
  }
  out.id = *id;
  out.name = *name;
  out.port = *port;
  out.capabilities = *capabilities;
  return out;
}

// A 32-bit FNV-1a hash as eight hex digits; "a" gives "e40c292c". Equal names give equal text, but
// different names can collide.
std::string nameRevision(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char byte : name) {
    // The cast matters for bytes from 0x80 up: a signed char would be sign-extended and change the
    // upper bits of the hash.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 16777619u;
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

// A renamed device gets a new instance name, while its id part stays. Id "0123456789" with name
// "a" gives "Pelvane-01234567-e40c292c".
std::string instanceName(const NativeDiscoveryAdvertisement& advertisement) {
  const QString id = QString::fromStdString(advertisement.id);
  return "Pelvane-" + firstGraphemes(id, 8).toStdString() + "-" + nameRevision(advertisement.name);
}

std::vector<std::pair<std::string, std::string>> txtEntries(const NativeDiscoveryAdvertisement& advertisement) {
  return {{"v", "1"},
          {"id", advertisement.id},
          {"name", advertisement.name},
          {"caps", advertisement.capabilities},
          {"port", std::to_string(advertisement.port)}};
}

std::string fullServiceName(std::string_view name, std::string_view type, std::string_view domain) {
  auto dotted = [](std::string_view part) {
    std::string text(part);
    // Adds the final dot only where it is missing, so "local" and "local." give the same name.
    if (text.empty() || text.back() != '.') text += '.';
    return text;
  };
  return std::string(name) + "." + dotted(type) + dotted(domain);
}

std::optional<std::map<std::string, std::string>> decodeTxtRecord(const std::vector<std::string>& strings) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : strings) {
    // Splits at the first equals sign: "a=b=c" gives key "a" and value "b=c", and a bare "flag"
    // gives an empty value.
    const auto equals = entry.find('=');
    std::string key = entry.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    // The first entry for a key wins. Skipped entries are not checked for UTF-8, but a bad one
    // that would be kept refuses the whole record.
    if (key.empty() || out.contains(key)) continue;
    if (!is_valid_utf8(key) || !is_valid_utf8(value)) return std::nullopt;
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Accepts one optional sign and then digits up to the end. The range is that of a 64-bit integer,
// not of a port: "70000" passes, so the caller must check the limits.
std::optional<std::int64_t> parseTxtPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // The smallest value has no positive counterpart in 64 bits, so it is returned directly and not
  // made by negation.
  return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> splitCapabilities(std::string_view caps) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty pieces are dropped: "a,,b," gives "a" and "b". Setting start past the end finishes the
  // loop after the last piece.
  while (start <= caps.size()) {
    std::size_t end = caps.find(',', start);
    if (end == std::string_view::npos) end = caps.size();
    if (end > start) out.emplace_back(caps.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> numericSocketAddress(const sockaddr* address, socklen_t length) {
  char host[1025];
  char service[32];
  // The numeric flags keep this from doing a name lookup, which could block.
  if (::getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  std::string hostText = host;
  const std::string serviceText = service;
  if (hostText.empty() || serviceText.empty()) return std::nullopt;
  if (const auto percent = hostText.rfind('%'); percent != std::string::npos) {
    const std::string zone = hostText.substr(percent + 1);
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), number);
    const bool numeric = !zone.empty() && error == std::errc() && end == zone.data() + zone.size();
    if (!numeric) {
      // An interface name after the percent sign becomes its index, so "%eth0" turns into "%2" if
      // that interface has index 2. An unknown name is left as it is.
      if (const unsigned index = ::if_nametoindex(zone.c_str()); index != 0) {
        hostText = hostText.substr(0, percent + 1) + std::to_string(index);
      }
    }
  }
  // A colon in the host means IPv6, which needs brackets to keep its own colons apart from the one
  // before the port.
  if (hostText.find(':') != std::string::npos) return "[" + hostText + "]:" + serviceText;
  return hostText + ":" + serviceText;
}

}  // namespace pelvane::host
