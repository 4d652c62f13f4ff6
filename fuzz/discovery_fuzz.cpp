// Service discovery as other devices on the network shape it: TXT records of resolved
// instances, the observations made from them or handed over by the host's own discovery
// (addresses as text), the instance label of an advertisement, and the device table that
// merges every observation.
//
// Input: blocks, one per resolved instance, until the input ends:
//   flags, port (2 bytes, big endian), instance (length byte + bytes),
//   address count, each address (length byte + text),
//   TXT string count, each TXT string (length byte + bytes, the DNS wire form).
// Flag bits 0-2 choose the host observation's lifetime, bits 3-6 the seconds that pass
// before the block, bit 7 withdraws the instance after it is merged.
//
// Properties beside "no crash, no leak, no undefined behaviour":
//  - a decoded instance carries the TXT id as its PeerId, only routable addresses at the
//    service's port, and the capabilities the TXT "caps" value lists;
//  - the table takes an observation exactly when validation does, and every device it
//    reports keeps at most 16 distinct addresses and at most 32 distinct capabilities in
//    byte order;
//  - instance labels keep only letters, digits and "-", at most 32 of them, in order.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "pelvane/base/utf8.hpp"
#include "pelvane/discovery/coordinator.hpp"
#include "pelvane/discovery/detail/responder.hpp"
#include "pelvane/discovery/mdns.hpp"

using namespace pelvane;
using namespace pelvane::discovery;
using pelvane::fuzz::require;

namespace {

struct Input {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  bool ok = true;

  std::uint8_t byte() {
    if (pos == end) {
      ok = false;
      return 0;
    }
    return *pos++;
  }
  std::string text() {
    std::size_t length = byte();
    length = std::min<std::size_t>(length, static_cast<std::size_t>(end - pos));
    std::string out(reinterpret_cast<const char*>(pos), length);
    pos += length;
    return out;
  }
};

constexpr std::chrono::seconds kLifetimes[] = {std::chrono::seconds(0),   std::chrono::seconds(1),
                                               std::chrono::seconds(120), std::chrono::seconds(300),
                                               std::chrono::seconds(301), std::chrono::seconds(30),
                                               std::chrono::seconds(2),   std::chrono::seconds(299)};

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

void check_label(const std::string& text) {
  const std::string label = sanitize_instance_label(text, kMaxLabelChars);
  require(label.size() <= kMaxLabelChars, "labels keep at most 32 characters");
  require(std::all_of(label.begin(), label.end(), label_char), "labels keep letters, digits and -");
  auto from = text.begin();
  for (char c : label) {
    from = std::find(from, text.end(), c);
    require(from != text.end(), "labels keep the text's order");
    ++from;
  }
  DiscoveryAdvertisement advertisement{text, PeerId{}, {"tls"}, 1};
  const std::string instance = advertised_instance_name(advertisement);
  require(instance.size() <= kMaxLabelChars + 18, "advertised instance names fit one DNS label");
}

void check_decoded(const detail::ResolvedService& service, const DiscoveryObservation& observation) {
  std::string id;
  std::string caps;
  for (auto it = service.txt.rbegin(); it != service.txt.rend(); ++it) {
    std::string key = it->key;
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    // Absent values and invalid UTF-8 read as empty.
    std::string value = it->value && is_valid_utf8(*it->value) ? *it->value : std::string();
    if (key == "id") id = value;
    if (key == "caps") caps = value;
  }
  require(device_id_to_hex(observation.peer_id) == id, "the PeerId is the TXT id");
  std::string joined;
  for (std::size_t i = 0; i < observation.capabilities.size(); ++i) joined += (i ? "," : "") + observation.capabilities[i];
  require(joined == caps, "the capabilities are the TXT caps");
  for (const auto& address : observation.addresses) {
    require(address.port == service.port && !is_unroutable_ip(address), "decoded addresses are routable at the port");
  }
}

void check_table(const DeviceTable& table) {
  require(table.device_count() <= kMaxDevices, "at most 256 devices");
  for (const auto& device : table.devices_iter()) {
    require(device.addresses.size() <= kMaxAddresses, "at most 16 addresses");
    for (auto it = device.addresses.begin(); it != device.addresses.end(); ++it) {
      require(std::find(device.addresses.begin(), it, *it) == it, "addresses are distinct");
    }
    require(device.capabilities.size() <= kMaxCapabilities, "at most 32 capabilities");
    require(std::is_sorted(device.capabilities.begin(), device.capabilities.end()) &&
                std::adjacent_find(device.capabilities.begin(), device.capabilities.end()) == device.capabilities.end(),
            "capabilities are distinct, in byte order");
  }
}

void apply(DeviceTable& table, const DiscoveryObservation& observation, Instant now) {
  const bool valid = validate_observation(observation).ok();
  auto applied = table.apply_observation(Observed{observation}, now);
  require(applied.ok() == valid || (!applied.ok() && applied.error().kind == DiscoveryError::Kind::DeviceLimit),
          "the table takes what validation takes");
  check_table(table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PeerId local{};
  local.fill(0xee);
  DeviceTable table(local);
  Instant now{};
  Input in{data, data + size};
  while (in.pos != in.end) {
    const std::uint8_t flags = in.byte();
    detail::ResolvedService service;
    service.port = static_cast<std::uint16_t>(in.byte() << 8);
    service.port = static_cast<std::uint16_t>(service.port | in.byte());
    service.full_name = in.text();
    std::vector<std::string> address_texts(in.byte() % 20);
    for (auto& text : address_texts) text = in.text();
    std::vector<std::string> txt_strings(in.byte() % 12);
    for (auto& text : txt_strings) text = in.text();
    if (!in.ok) break;
    now += std::chrono::seconds((flags >> 3) & 0x0f);

    for (const auto& text : txt_strings) service.txt.push_back(detail::parse_txt_entry(text));
    // The host's discovery gives addresses as text with their port; the responder as bytes.
    std::vector<SocketAddress> host_addresses;
    for (const auto& text : address_texts) {
      if (auto address = SocketAddress::parse(text)) {
        require(SocketAddress::parse(address->to_string()) == address, "an address prints as text that reads back");
        host_addresses.push_back(*address);
        service.addresses.push_back(*address);
      }
    }
    check_label(service.full_name);

    if (auto observation = detail::decode_resolved_service(service)) {
      check_decoded(service, *observation);
      apply(table, *observation, now);
      if (auto id = parse_txt_device_id(device_id_to_hex(observation->peer_id))) {
        require(*id == observation->peer_id, "a PeerId reads back from its text");
      }
      // The host's view of the same instance.
      DiscoveryObservation host = *observation;
      host.addresses = host_addresses;
      host.ttl = kLifetimes[flags & 7];
      apply(table, host, now);
    }
    if (flags & 0x80) {
      table.remove_instance(service.full_name);
      check_table(table);
    }
    table.expire_instances(now);
    check_table(table);
  }
  return 0;
}
