/*
 * Turns text commands into direct calls of the bridge bodies and prints what they return, either
 * as ok and error lines or as JSON. run_dashboard_command picks the body by name, cuts its
 * argument out of the raw line with text_after, and hands the result to answer, answer_path or the
 * json_of overloads. A details watch outlives its command: it registers a port in the shared
 * DetailWatches table, and take_details_message later matches incoming messages against that
 * table. The entry stays until the stream's closing message arrives.
 */
#include "run_dashboard_commands.hpp"

#include <algorithm>
#include <concepts>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_names.hpp"
#include "pelvane/engine_testing/devtool_support.hpp"
#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/codec.hpp"
#include "pelvane/ffi/bridge/messages.hpp"

namespace pelvane::devtool {
namespace {

using json = nlohmann::ordered_json;
namespace bridge = ffi::bridge;

// ---- bridge values as JSON, field names as the bridge definition gives them ----

json json_of(bool value) { return value; }
// A bool argument takes the non-template overload above, so it prints as true or false and not as
// a number.
template <std::integral T>
json json_of(T value) {
  return value;
}
json json_of(const std::string& value) { return value; }
template <bridge::BridgeEnum E>
json json_of(E value) {
  return value_name(value);
}
// Declared ahead of the record converters because records, lists and optionals nest in one
// another. Bridge types live in another namespace, so argument-dependent lookup would not find
// these overloads; they must be visible where the templates are defined.
template <class T>
json json_of(const std::vector<T>& values);
template <class T>
json json_of(const std::optional<T>& value);
#define JSON_RECORD_DECL(Name, fields) [[maybe_unused]] json json_of(const bridge::Name& value);
// Declares an overload for every record first, so one record can hold another whatever their order
// in the list.
PELVANE_BRIDGE_RECORDS(JSON_RECORD_DECL, )
#undef JSON_RECORD_DECL

template <class T>
json json_of(const std::vector<T>& values) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  json out = json::array();
  for (const auto& value : values) out.push_back(json_of(value));
  return out;
}
template <class T>
json json_of(const std::optional<T>& value) {
  // An absent value keeps its key in the enclosing record, with null as the value.
  return value ? json_of(*value) : json(nullptr);
}

// The ordered JSON type keeps insertion order, so keys appear in the order of the record's field
// list.
#define JSON_FIELD(kind, name) out[#name] = json_of(value.name);
#define JSON_RECORD(Name, fields)              \
  [[maybe_unused]] json json_of(const bridge::Name& value) { \
    json out = json::object();                 \
    fields return out;                         \
  }
PELVANE_BRIDGE_RECORDS(JSON_RECORD, JSON_FIELD)
#undef JSON_RECORD
#undef JSON_FIELD

// One line; text that is not UTF-8 is replaced, never dropped silently.
std::string one_line(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Transfers are cut down to id, direction and status here; the transfers command prints the same
// snapshot's records with all their fields.
json devices_json(const bridge::DashboardSnapshot& snapshot) {
  json transfers = json::array();
  for (const auto& task : snapshot.transfers) {
    transfers.push_back({{"transfer_id", task.transfer_id},
                         {"direction", value_name(task.direction)},
                         {"status", value_name(task.status)}});
  }
  return {{"revision", snapshot.revision},
          {"local_device_id", snapshot.local_device_id},
          {"local_display_name", snapshot.local_display_name},
          {"listener_port", snapshot.listener_port},
          {"devices", json_of(snapshot.devices)},
          {"blocked_devices", json_of(snapshot.blocked_devices)},
          {"auto_receive_rules", json_of(snapshot.auto_receive_rules)},
          {"transfers", std::move(transfers)}};
}

// ---- watch-details streams: one port per watch ----

class DetailWatches {
 public:
  std::int64_t open(const std::string& transfer_id) {
    std::lock_guard guard(m_lock);
    // Numbers only go up, 1000, then 1001 and so on, so a late message for a closed watch cannot
    // reach a newer one.
    const std::int64_t port = m_next++;
    m_ports.emplace(port, transfer_id);
    return port;
  }
  // The transfer id of the port; closing forgets the port.
  std::optional<std::string> find(std::int64_t port, bool closing) {
    std::lock_guard guard(m_lock);
    const auto it = m_ports.find(port);
    if (it == m_ports.end()) return std::nullopt;
    // Copied before the erase below, which destroys the stored string.
    std::string id = it->second;
    if (closing) m_ports.erase(it);
    return id;
  }

 private:
  std::mutex m_lock;
  std::int64_t m_next = 1000;  // below: the dashboard watch
  std::map<std::int64_t, std::string> m_ports;
};

DetailWatches& detail_watches() {
  // Never destroyed, so a message that arrives while the process is exiting still finds a live
  // table.
  static DetailWatches* instance = new DetailWatches();
  return *instance;
}

// ---- commands ----

void answer(const std::string& name, const std::optional<bridge::DashboardErrorCode>& code) {
  print_line(code ? "error " + name + " code=" + value_name(*code) : "ok " + name);
}

template <class T>
void answer_path(const std::string& name, const bridge::Fallible<T>& result, std::string_view key) {
  if (!result) {
    print_line("error " + name + " code=" + result.error());
  } else if constexpr (std::is_same_v<T, std::string>) {
    print_line("ok " + name + " " + std::string(key) + "=" + *result);
  } else {
    print_line("ok " + name + " " + std::string(key) + "=" + std::to_string(*result));
  }
}

// TEXT: the rest of the line after the command and one blank, byte for byte; empty when the
// line holds only the command. None when the line does not start with the command.
std::optional<std::string> text_after(const std::string& line, const std::string& command) {
  if (line == command) return std::string();
  // The size test comes first so that the index of the blank is in range. The blank keeps longer
  // words apart: "auto-receive only" does not match "auto-receive on", as the character after the
  // prefix is "l". With "rename  Bob" (two blanks) the text is " Bob", since just one blank is
  // removed.
  if (line.size() <= command.size() || line.compare(0, command.size(), command) != 0 || line[command.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(command.size() + 1);
}

void watch_details(const std::string& transfer_id) {
  // The port is registered before the stream starts, so even a message posted during the call
  // below finds its transfer id.
  const std::int64_t port = detail_watches().open(transfer_id);
  print_line("ok watch-details");
  // No reference to the sink is kept here. Once the body and its registries let go of it, the
  // closing message is posted, and that removes the port from the table.
  bridge::watch_transfer_details(transfer_id, std::make_shared<bridge::StreamSink>(port));
}

}  // namespace

bool run_dashboard_command(const std::string& name, const std::string& line) {
  if (name == "refresh") {
    answer(name, bridge::refresh_dashboard().error_code);
  } else if (name == "devices") {
    print_line("devices " + one_line(devices_json(bridge::dashboard_snapshot())));
  } else if (name == "transfers") {
    print_line("transfers " + one_line(json_of(bridge::dashboard_snapshot().transfers)));
  } else if (name == "connection-details") {
    const auto details = bridge::fallback_connection_details();
    print_line(details ? "connection_details " + one_line(json_of(*details))
                       : "error connection-details code=" + details.error());
  } else if (name == "clear-cache") {
    answer_path(name, bridge::clear_private_cache(), "freed_bytes");
  } else if (name == "clear-records") {
    const auto direction = text_after(line, name);
    // An empty optional compares unequal to both words, so a missing argument also lands in the
    // usage answer and the dereference below always has a value.
    if (direction != "send" && direction != "receive") {
      print_line("error clear-records code=usage");
    } else {
      answer(name, bridge::clear_transfer_records(*direction == "receive").error_code);
    }
  } else if (name == "auto-receive") {
    auto text = text_after(line, "auto-receive on");
    // Taken before the second attempt can fill text. "auto-receive on X" gives true with X,
    // "auto-receive off X" gives false with X.
    const bool enabled = text.has_value();
    if (!text) text = text_after(line, "auto-receive off");
    if (!text) {
      print_line("error auto-receive code=usage");
    } else {
      answer(name, bridge::set_auto_receive_rule({*text, enabled}).error_code);
    }
  } else {
    // Must stay in step with the chain below: a name listed here without its own branch would fall
    // through to the last one and start a details watch.
    static const std::vector<std::string> text_commands = {"add-connection", "unblock",     "rename",
                                                           "delete-record",  "text-path",   "reveal-path",
                                                           "watch-details"};
    if (std::find(text_commands.begin(), text_commands.end(), name) == text_commands.end()) return false;
    const auto text = text_after(line, name);
    // A bare command is not a usage error: its text is the empty string, which goes on to the
    // body.
    if (!text) {
      print_line("error " + name + " code=usage");
    } else if (name == "add-connection") {
      answer(name, bridge::add_fallback_connection({*text}).error_code);
    } else if (name == "unblock") {
      answer(name, bridge::unblock_device(*text).error_code);
    } else if (name == "rename") {
      answer(name, bridge::update_local_device_display_name(*text).error_code);
    } else if (name == "delete-record") {
      answer(name, bridge::delete_transfer_record(*text).error_code);
    } else if (name == "text-path") {
      answer_path(name, bridge::text_transfer_path(*text), "path");
    } else if (name == "reveal-path") {
      answer_path(name, bridge::transfer_reveal_path(*text), "path");
    } else {
      watch_details(*text);
    }
  }
  return true;
}

bool take_details_message(std::int64_t port, const std::uint8_t* data, std::size_t length) {
  // Must precede the read of the first byte, which holds the action.
  if (length == 0) return false;
  const bool closing = data[0] == static_cast<std::uint8_t>(bridge::Action::stream_closed);
  // On a closing message the lookup also removes the port, so a second one for the same port is no
  // longer claimed.
  const auto transfer_id = detail_watches().find(port, closing);
  if (!transfer_id) return false;
  if (closing) {
    print_line("details_closed transfer_id=" + *transfer_id);
  } else if (data[0] == static_cast<std::uint8_t>(bridge::Action::success)) {
    // Skips the action byte, so a message of 9 bytes leaves a body of 8 to decode.
    const std::vector<std::uint8_t> body(data + 1, data + length);
    if (auto snapshot = bridge::decode<bridge::TransferDetailSnapshot>(body)) {
      print_line("details " + one_line(json_of(*snapshot)));
    }
  }
  // Tells the caller that the port belongs to a details watch, whether or not a line was printed.
  return true;
}

}  // namespace pelvane::devtool
