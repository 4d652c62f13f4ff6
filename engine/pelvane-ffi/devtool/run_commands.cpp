// pelvane-devtool run: starts the engine as the UI does and drives it with one command per stdin
// line. Prints its log lines and, per published snapshot, the offers, conflicts and transfers
// that are new or changed.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "bridge_names.hpp"
#include "pelvane/bridge/content.hpp"
#include "pelvane/engine_testing/devtool_support.hpp"
#include "run_dashboard_commands.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_list.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/dashboard/transfer_commands.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/ffi/bridge/codec.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane_ffi.h"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;
using devtool::print_line;
using Words = std::vector<std::string>;

constexpr std::string_view kRunUsage = "run DIR --recv ROOT [--name NAME]";
// Both ends must agree on this number: run_engine opens the dashboard stream on it and
// post_to_devtool picks out snapshots by it.
constexpr std::int64_t kWatchPort = 1;
constexpr std::string_view kDefaultCaps = "tls,blake3,files-v1,platform-linux";

using devtool::parse_value;
using devtool::value_name;

std::string yes_no(bool value) { return value ? "true" : "false"; }
std::string or_dash(const std::optional<std::string>& text) { return text && !text->empty() ? *text : "-"; }

// The bridge name starts in lower case and is printed with a capital, so completed becomes
// Completed. parse_value would not accept this form.
std::string status_name(bridge::TransferTaskStatus status) {
  std::string name = value_name(status);
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

std::string offer_line(const bridge::IncomingOffer& offer) {
  return "offer id=" + offer.transfer_id + " sender_id=" + offer.peer_id + " files=" + std::to_string(offer.item_count) +
         " bytes=" + std::to_string(offer.total_bytes) + " text=" + yes_no(offer.is_text) +
         " clipboard=" + yes_no(offer.is_clipboard) + " preview=" + or_dash(offer.text_preview);
}

std::string conflict_line(const bridge::ConflictRequest& conflict) {
  return "conflict id=" + conflict.conflict_id + " transfer_id=" + conflict.transfer_id +
         " kind=" + std::to_string(conflict.conflict_kind) + " path=" + conflict.relative_path;
}

std::string transfer_line(const bridge::TransferTask& task) {
  return "transfer id=" + task.transfer_id + " direction=" + value_name(task.direction) +
         " status=" + status_name(task.status) + " transferred=" + std::to_string(task.transferred_bytes) +
         " total=" + std::to_string(task.total_bytes) + " code=" + or_dash(task.error_code) +
         " stage=" + or_dash(task.error_stage);
}

// ---- the watcher: snapshots posted to the watch port, printed as changes ----

class SnapshotPrinter {
 public:
  // A wake-up is needed only for the first snapshot of an empty queue: the printer takes the whole
  // queue at once and looks at it again before it sleeps. This holds for a single printer thread.
  void push(bridge::DashboardSnapshot snapshot) {
    std::lock_guard guard(m_lock);
    const bool wake = m_queue.empty();
    m_queue.push_back(std::move(snapshot));
    if (wake) m_ready.notify_one();
  }

  // Swaps the whole queue out under the lock and prints after releasing it, so that slow output
  // does not hold up push. m_printing goes up in the same lock hold as the swap; otherwise
  // wait_idle could see an empty queue and return before the batch is printed.
  [[noreturn]] void run() {
    for (;;) {
      std::deque<bridge::DashboardSnapshot> batch;
      {
        std::unique_lock lock(m_lock);
        m_ready.wait(lock, [&] { return !m_queue.empty(); });
        batch.swap(m_queue);
        m_printing = true;
      }
      for (const auto& snapshot : batch) print_changes(snapshot);
      std::lock_guard guard(m_lock);
      m_printing = false;
      m_idle.notify_all();
    }
  }

  // Waits until every snapshot delivered so far is printed.
  void wait_idle() {
    std::unique_lock lock(m_lock);
    m_idle.wait(lock, [&] { return m_queue.empty() && !m_printing; });
  }

 private:
  // Deliveries may overtake each other: an older revision than one already seen is skipped.
  void print_changes(const bridge::DashboardSnapshot& snapshot) {
    // The test is strictly less than: after revision 7, revision 6 is dropped, while a second 7
    // passes and prints nothing that is already known.
    if (m_revision && snapshot.revision < *m_revision) return;
    m_revision = snapshot.revision;
    for (const auto& offer : snapshot.pending_offers) {
      // insert reports whether the id is new, so an offer gets one line in the life of the
      // process, even if later snapshots still carry it.
      if (m_offers.insert(offer.transfer_id).second) print_line(offer_line(offer));
    }
    for (const auto& conflict : snapshot.conflicts) {
      if (m_conflicts.insert(conflict.conflict_id).second) print_line(conflict_line(conflict));
    }
    // Oldest first, so that the lines follow the order the tasks arrived in.
    for (auto task = snapshot.transfers.rbegin(); task != snapshot.transfers.rend(); ++task) {
      // Status and error code decide whether a task has changed. Progress alone prints nothing: 10
      // of 100 bytes followed by 60 of 100 with the same status gives no second line, while a
      // change to completed gives one.
      auto state = std::make_pair(task->status, task->error_code);
      auto [known, inserted] = m_tasks.try_emplace(task->transfer_id, state);
      if (!inserted && known->second == state) continue;
      known->second = state;
      print_line(transfer_line(*task));
    }
  }

  std::mutex m_lock;
  std::condition_variable m_ready;
  std::condition_variable m_idle;
  std::deque<bridge::DashboardSnapshot> m_queue;
  bool m_printing = false;
  // Printer thread only.
  std::optional<std::uint64_t> m_revision;
  std::set<std::string> m_offers;
  std::set<std::string> m_conflicts;
  std::map<std::string, std::pair<bridge::TransferTaskStatus, std::optional<std::string>>> m_tasks;
};

SnapshotPrinter& printer() {
  // Never deleted, because engine threads may still push while the process ends. The local static
  // is built once even when two threads ask for it first at the same time.
  static SnapshotPrinter* instance = new SnapshotPrinter();
  return *instance;
}

// Stands in for the UI runtime: takes every stream item of the watch port.
bool post_to_devtool(std::int64_t port, PelvaneMessage* message) {
  // Details messages go to their own handler first. Otherwise only the watch port counts, and
  // there only a message with a first byte of 0 and at least one byte after it, which is decoded
  // as a snapshot. Anything else, or a body that does not decode, is dropped without a line.
  if (devtool::take_details_message(port, message->data, static_cast<std::size_t>(message->length))) {
    // printed there
  } else if (port == kWatchPort && message->length > 1 && message->data[0] == 0) {
    std::vector<std::uint8_t> body(message->data + 1, message->data + message->length);
    if (auto snapshot = bridge::decode<bridge::DashboardSnapshot>(body)) printer().push(std::move(*snapshot));
  }
  // Runs for dropped messages as well, and comes last because the body is copied out of the data
  // above. After it the data must not be touched.
  message->finalizer(message->finalizer_context, message->data);
  return true;
}

// Log lines of the start-up wait until the ready line is out.
class LogLines {
 public:
  void show(const std::string& line) {
    std::lock_guard guard(m_lock);
    if (m_ready) {
      print_line("log " + line);
    } else {
      m_held.push_back(line);
    }
  }
  void release() {
    std::lock_guard guard(m_lock);
    for (const auto& line : m_held) print_line("log " + line);
    m_held.clear();
    m_ready = true;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_held;
  bool m_ready = false;
};

// ---- commands ----

struct Answer {
  std::optional<std::string> code;    // none: ok
  std::optional<std::string> detail;  // appended to the ok line
};
Answer ok(std::optional<std::string> detail = std::nullopt) { return {std::nullopt, std::move(detail)}; }
Answer error(std::string_view code) { return {std::string(code), std::nullopt}; }
const Answer kUsage = error("usage");

// The answer of a command body; a transfer id when the command names or creates one.
Answer from_command_result(const bridge::DashboardCommandResult& result, std::optional<std::string> transfer_id) {
  if (result.error_code) return error(value_name(*result.error_code));
  return ok(transfer_id ? std::optional<std::string>("transfer_id=" + *transfer_id) : std::nullopt);
}


std::optional<std::uint64_t> parse_count(const std::string& text) {
  // The limit of 19 digits keeps stoull from throwing: the largest such number,
  // 9999999999999999999, is below the 64-bit maximum of 18446744073709551615. Signs and spaces are
  // refused by the digit test, though stoull would take them.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::stringstream stream(text);
  // An empty text gives no parts, and a separator at the end adds none: "a,b," gives a and b. An
  // empty part in the middle is kept, so "a,,b" gives three.
  for (std::string part; std::getline(stream, part, separator);) out.push_back(part);
  return out;
}

// The newest task of the result: the one a send command has just added.
std::optional<std::string> newest_transfer(const bridge::DashboardCommandResult& result) {
  if (result.snapshot.transfers.empty()) return std::nullopt;
  return result.snapshot.transfers.front().transfer_id;
}

// Takes an id, a comma-separated address list and then ttl=, name= and caps= in any order; a
// repeated key takes its last value. Without them the observation gets a ttl of 30, the name peer
// and the default capabilities.
Answer run_observe(const Words& words) {
  if (words.size() < 3) return kUsage;
  bridge::NativeDiscoveryObservation observation;
  observation.id = words[1];
  observation.addresses = split(words[2], ',');
  observation.ttl = 30;
  std::string name = "peer";
  std::string caps(kDefaultCaps);
  for (std::size_t i = 3; i < words.size(); ++i) {
    const auto& word = words[i];
    if (word.starts_with("ttl=")) {
      auto ttl = parse_count(word.substr(4));
      // The field has 32 bits, so 4294967296 is refused here instead of being cut to 0 by the
      // cast.
      if (!ttl || *ttl > 0xffffffffu) return kUsage;
      observation.ttl = static_cast<std::uint32_t>(*ttl);
    } else if (word.starts_with("name=")) {
      name = word.substr(5);
    } else if (word.starts_with("caps=")) {
      caps = word.substr(5);
    } else {
      return kUsage;
    }
  }
  observation.instance = name + "._pelvane._tcp.local.";
  observation.display_name = name;
  observation.capabilities = split(caps, ',');
  const auto result = bridge::ingest_native_discovery(observation);
  return result ? ok() : error(result.error());
}

// One item per path: its base name, size and folder flag.
std::optional<bridge::SelectedFileMetadata> selected(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  bridge::SelectedFileMetadata item;
  item.path = path;
  item.display_name = std::filesystem::path(path).filename().string();
  item.is_directory = S_ISDIR(info.st_mode);
  item.size = item.is_directory ? 0 : static_cast<std::uint64_t>(info.st_size);
  return item;
}

Answer run_send(const Words& words) {
  const bool text = words[0] == "send-text";
  const bool clipboard = words[0] == "send-clipboard";
  // A plain send takes one or more paths, but the text and clipboard forms take exactly one, which
  // is the path of a file and not the text itself.
  if (words.size() < 3 || ((text || clipboard) && words.size() != 3)) return kUsage;
  bridge::StartSendCommand command;
  command.device_id = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) {
    auto item = selected(words[i]);
    if (!item) return kUsage;
    item->is_text = text;
    item->is_clipboard = clipboard;
    command.files.push_back(std::move(*item));
  }
  const bool folder = std::any_of(command.files.begin(), command.files.end(), [](const auto& f) { return f.is_directory; });
  using bridge::SendContentType;
  // The command word wins over the paths: text, then clipboard, and only a plain send looks at the
  // directories, where one among several files makes the whole send a folder.
  command.content_kind = bridge::content_kind_byte(text        ? SendContentType::text
                                                   : clipboard ? SendContentType::clipboard
                                                   : folder    ? SendContentType::folder
                                                               : SendContentType::files);
  const auto result = bridge::start_send(command);
  return from_command_result(result, newest_transfer(result));
}

Answer run_decide(const Words& words) {
  if (words.size() < 3 || words.size() > 4) return kUsage;
  auto action = parse_value<bridge::DashboardIncomingAction>(words[2]);
  // Without a fourth word the policy is rename. A fourth word that names no policy leaves this
  // empty and is refused, not replaced by rename.
  auto policy = words.size() == 4 ? parse_value<bridge::DashboardConflictPolicy>(words[3])
                                  : std::optional(bridge::DashboardConflictPolicy::rename);
  if (!action || !policy) return kUsage;
  return from_command_result(bridge::decide_incoming({words[1], *action, *policy}), words[1]);
}

Answer run_conflict(const Words& words) {
  if (words.size() != 3) return kUsage;
  auto decision = parse_value<bridge::DashboardConflictDecision>(words[2]);
  if (!decision) return kUsage;
  return from_command_result(bridge::decide_conflict({words[1], *decision}), std::nullopt);
}

Answer run_control(const Words& words) {
  if (words.size() != 3) return kUsage;
  auto action = parse_value<bridge::DashboardTransferAction>(words[2]);
  if (!action) return kUsage;
  return from_command_result(bridge::control_transfer(words[1], *action), words[1]);
}

Answer run_retry(const Words& words) {
  if (words.size() < 2 || words.size() > 3) return kUsage;
  // No third word leaves the policy unset, and it is passed on as none; skip becomes 1 and package
  // 2.
  std::optional<std::uint8_t> link_policy;
  if (words.size() == 3) {
    if (words[2] != "skip" && words[2] != "package") return kUsage;
    link_policy = words[2] == "package" ? 2 : 1;
  }
  return from_command_result(bridge::retry_transfer(words[1], link_policy), words[1]);
}

Answer run_diagnostic(const std::string& rest) {
  record_receive_diagnostic(process_dashboard(), rest);
  return ok();
}

void print_snapshot() {
  // Reads the dashboard directly and bypasses the printer thread, so the full state is shown
  // whether or not its lines were printed before. Transfers come out in list order, newest first,
  // the opposite of the printer's order. The closing end line stands in for the ok line.
  const auto snapshot = dashboard_snapshot(process_dashboard());
  print_line("snapshot revision=" + std::to_string(snapshot.revision) + " listener_port=" +
             std::to_string(snapshot.listener_port) + " discovery_status=" + value_name(snapshot.discovery_status));
  for (const auto& device : snapshot.devices) {
    print_line("device id=" + device.device_id + " reachable=" + yes_no(device.reachable) +
               " trusted=" + yes_no(device.verified) + " device_id=" + or_dash(device.verified_identity) +
               " name=" + device.display_name);
  }
  for (const auto& offer : snapshot.pending_offers) print_line(offer_line(offer));
  for (const auto& conflict : snapshot.conflicts) print_line(conflict_line(conflict));
  for (const auto& task : snapshot.transfers) print_line(transfer_line(task));
  print_line("end");
}

void print_logs() {
  for (const auto& line : dashboard_log_lines(process_dashboard())) print_line("logline " + line);
  print_line("end");
}

// Runs one command line; false after quit.
bool run_line(const std::string& line) {
  // Words are split at runs of white space, so a path or other argument cannot hold a space;
  // diagnostic therefore cuts its text from the line itself.
  std::istringstream stream(line);
  Words words;
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) return true;
  const std::string& name = words[0];
  Answer answer;
  if (name == "quit") {
    printer().wait_idle();
    print_line("ok quit");
    return false;
  } else if (name == "snapshot") {
    print_snapshot();
    return true;
  } else if (name == "logs") {
    print_logs();
    return true;
  } else if (name == "diagnostic") {
    // Works on the raw line to keep the spacing inside the text. For "diagnostic a b" the text
    // starts at 10 + 1 = 11; for the bare word min brings 11 down to the length 10 and the text is
    // empty.
    const auto start = line.find("diagnostic") + std::string_view("diagnostic").size();
    answer = run_diagnostic(line.substr(std::min(line.size(), start + 1)));
  } else if (name == "observe") {
    answer = run_observe(words);
  } else if (name == "send" || name == "send-text" || name == "send-clipboard") {
    answer = run_send(words);
  } else if (name == "decide") {
    answer = run_decide(words);
  } else if (name == "conflict") {
    answer = run_conflict(words);
  } else if (name == "control") {
    answer = run_control(words);
  } else if (name == "retry") {
    answer = run_retry(words);
  } else if (devtool::run_dashboard_command(name, line)) {
    return true;
  } else {
    answer = kUsage;
  }
  if (answer.code) {
    print_line("error " + name + " code=" + *answer.code);
  } else {
    print_line("ok " + name + (answer.detail ? " " + *answer.detail : ""));
  }
  return true;
}

// The engine's threads run until the process ends; static destructors must not race them.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

int run_engine(const devtool::Args& args) {
  // DIR must come first; a leading option means it was left out, and without this test --recv
  // would be taken as the data directory.
  if (args.empty() || args[0].starts_with("--")) return devtool::usage_error(kRunUsage);
  std::optional<std::string> receive;
  std::string name = "devtool";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--recv" && i + 1 < args.size()) {
      receive = args[++i];
    } else if (args[i] == "--name" && i + 1 < args.size()) {
      name = args[++i];
    } else {
      return devtool::usage_error(kRunUsage);
    }
  }
  if (!receive) return devtool::usage_error(kRunUsage);

  // Static so that the lambda, which captures nothing, can reach it, and never deleted because
  // engine threads may log until the end.
  static LogLines* log_lines = new LogLines();
  set_log_line_observer(process_dashboard(), [](const std::string& line) { log_lines->show(line); });
  // Like the log observer, the post function is in place before the start, so that nothing posted
  // during it is missed.
  pelvane_register_post_function(&post_to_devtool);
  auto started = initialize_dashboard_engine({args[0], *receive, name, true, false}, published_engine_slot());
  if (!started) {
    print_line("failed code=" + started.error().code);
    end_process(1);
  }
  print_line("ready local_device_id=" + started->device_id + " listener_port=" + std::to_string(started->listener_port) +
             " display_name=" + started->display_name);
  log_lines->release();
  // The printer thread and the watch start only after the ready line and the held log lines, so no
  // line of the printer can come before them.
  std::thread([] { printer().run(); }).detach();
  bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(kWatchPort));

  for (std::string line; std::getline(std::cin, line);) {
    if (!run_line(line)) end_process(0);
  }
  // The end of stdin ends the process as quit does, again only after the printer is idle.
  printer().wait_idle();
  end_process(0);
}

// The initializer does the work: it registers the command during static initialization, and the
// bool only gives the call a place at namespace scope.
const bool registered_run = devtool::register_command(
    {"run", kRunUsage, "start the engine as the UI does; stdin commands observe, send, snapshot, devices, transfers, watch-details, quit, ...",
     run_engine});

}  // namespace
