// pelvane-devtool discovery-table LOCAL_PEER_ID: a device table driven by stdin lines.
// Times are monotonic milliseconds; lists are comma-separated, "-" for none.

#include <charconv>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "pelvane/discovery/coordinator.hpp"

namespace {

using namespace pelvane::discovery;

// Each stdin line becomes one call on a single DeviceTable that lives as long as the input, so the
// reply to a line depends on the lines before it. run_table splits a line into words and run_line
// parses them, calls the table and prints the outcome. A malformed line throws UsageError, which
// ends that line and not the loop. Time comes from the words of the line and not from a clock, so
// the same input gives the same leases.
constexpr std::string_view kUsage = "discovery-table LOCAL_PEER_ID";

struct UsageError {};

// Empty items are kept, so "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Only a lone
// "-" gives an empty list.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  if (text == "-") return out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

template <class T>
T number(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole word must be consumed: "12" passes, while "12x", "+5" and a value too large for T
  // are usage errors.
  if (ec != std::errc() || end != text.data() + text.size()) throw UsageError{};
  return value;
}

Instant instant(const std::string& text) { return Instant(std::chrono::milliseconds(number<std::int64_t>(text))); }

std::string list_text(const std::vector<std::string>& items) {
  if (items.empty()) return "-";
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::string device_fields(const DeviceSnapshot& device) {
  std::vector<std::string> addresses;
  for (const auto& address : device.addresses) addresses.push_back(address.to_string());
  // The cast drops any part of a millisecond, and the result counts from the same zero point as
  // the times read by instant().
  const auto lease = std::chrono::duration_cast<std::chrono::milliseconds>(device.lease_deadline.time_since_epoch());
  return device_id_to_hex(device.peer_id) + " name=" + device.display_name + " caps=" +
         list_text(device.capabilities) + " addresses=" + list_text(addresses) + " lease=" +
         std::to_string(lease.count());
}

void print_changes(const std::vector<DeviceChange>& changes) {
  for (const auto& change : changes) {
    if (const auto* upserted = std::get_if<DeviceUpserted>(&change)) {
      std::cout << "upserted " << device_fields(upserted->device) << "\n";
    } else {
      std::cout << "removed " << device_id_to_hex(std::get<DeviceRemoved>(change).peer_id) << "\n";
    }
  }
}

void print_error(const DiscoveryError& error) {
  // Only InvalidField failures carry a field, so the "-" keeps an error reply at three words for
  // the limits too.
  std::cout << "error " << error.code() << " " << (error.field.empty() ? "-" : error.field) << "\n";
}

// On a bad id the error is already printed and the returned id is all zeros, so callers must test
// ok before using it.
PeerId peer_id(const std::string& text, bool& ok) {
  auto parsed = parse_txt_device_id(text);
  ok = parsed.ok();
  if (!ok) {
    print_error(parsed.error());
    return {};
  }
  return *parsed;
}

// The verb's words are parsed before the table is called, so a line that ends in a usage error
// leaves the table as it was.
void run_line(DeviceTable& table, const std::vector<std::string>& words) {
  const std::string& verb = words[0];
  auto need = [&](std::size_t count) {
    if (words.size() != count) throw UsageError{};
  };
  bool ok = true;
  if (verb == "observe") {
    // The words are verb, now, instance, id, ttl, name, capabilities and addresses. Words split at
    // white space, so no name can contain a space here.
    need(8);
    const PeerId id = peer_id(words[3], ok);
    if (!ok) return;
    DiscoveryObservation observation;
    observation.instance = words[2];
    observation.peer_id = id;
    observation.ttl = std::chrono::milliseconds(number<std::int64_t>(words[4]));
    observation.display_name = words[5];
    observation.capabilities = split_list(words[6]);
    for (const auto& text : split_list(words[7])) {
      auto address = SocketAddress::parse(text);
      if (!address) throw UsageError{};
      observation.addresses.push_back(*address);
    }
    auto changes = table.apply_observation(Observed{std::move(observation)}, instant(words[1]));
    if (!changes) return print_error(changes.error());
    print_changes(*changes);
  } else if (verb == "removed") {
    need(2);
    // Removing an instance does not depend on the time, so a zero Instant is passed, and the
    // result is read directly because only Observed events can be refused.
    print_changes(*table.apply_observation(Removed{words[1]}, Instant{}));
  } else if (verb == "reset") {
    need(1);
    print_changes(*table.apply_observation(Reset{}, Instant{}));
  } else if (verb == "remove-device") {
    need(2);
    const PeerId id = peer_id(words[1], ok);
    if (ok) print_changes(table.remove_device(id));
  } else if (verb == "renew") {
    need(3);
    const PeerId id = peer_id(words[1], ok);
    // "true" means that the device exists; its lease may be unchanged when the given deadline is
    // not later.
    if (ok) std::cout << (table.renew_device_lease(id, instant(words[2])) ? "true" : "false") << "\n";
  } else if (verb == "expire") {
    need(2);
    print_changes(table.expire_instances(instant(words[1])));
  } else if (verb == "instance") {
    need(2);
    auto device = table.device_for_instance(words[1]);
    std::cout << (device ? "device " + device_fields(*device) : std::string("none")) << "\n";
  } else if (verb == "list") {
    need(1);
    const auto devices = table.devices_iter();
    if (devices.empty()) std::cout << "none\n";
    for (const auto& device : devices) std::cout << "device " << device_fields(device) << "\n";
  } else {
    throw UsageError{};
  }
}

int run_table(const pelvane::devtool::Args& args) {
  if (args.size() != 1) return pelvane::devtool::usage_error(kUsage);
  auto local = parse_txt_device_id(args[0]);
  if (!local) {
    print_error(local.error());
    return 1;
  }
  DeviceTable table(*local);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    // A blank line gets no reply at all, not even "done".
    if (words.empty()) continue;
    try {
      run_line(table, words);
    } catch (const UsageError&) {
      std::cout << "error usage -\n";
    }
    // Ends the reply of every non-blank line, including failed ones, and std::endl flushes it so
    // that a program driving the command through pipes can wait for it.
    std::cout << "done" << std::endl;
  }
  return 0;
}

// The initialiser runs the registration during static initialisation; the constant itself is not
// read.
const bool registered = pelvane::devtool::register_command(
    {"discovery-table", kUsage, "drive a discovery device table from stdin lines", run_table});

}  // namespace
