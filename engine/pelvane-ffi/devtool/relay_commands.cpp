// pelvane-devtool relay-serve: one engine whose relay server is on, driven by stdin lines.

#include <pthread.h>
#include <signal.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "command.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/bridge/content.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/relay_commands.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/engine_testing/devtool_support.hpp"
#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/relay/server.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;
using devtool::print_line;

constexpr std::string_view kRelayServeUsage = "relay-serve DIR [--port P]";
constexpr std::string_view kRelayJoinUsage = "relay-join DIR INPUT";
constexpr std::string_view kRelayNodeUsage = "relay-node DIR [--recv ROOT]";
constexpr std::string_view kRelaySendUsage = "relay-send DIR DEVICE_ID PATH...";

// The bridge's name of an enum value ("relayUnavailable", "completed").
template <class E>
std::string enum_name(E value) {
// The quoted names with their trailing commas become the initializer of an array indexed by the
// value itself, so the enumerators must count up from 0 in list order.
#define PELVANE_VALUE_NAME(value) #value,
#define PELVANE_ENUM_NAMES(Name, values)                  \
  if constexpr (std::is_same_v<bridge::Name, E>) {        \
    static const char* const names[] = {values};          \
    return names[static_cast<int>(value)];                \
  }
  // Expands to one branch per enumeration in the bridge's list, and if constexpr keeps only the
  // one whose type is E. The return after it is reached only for a type that the list does not
  // hold.
  PELVANE_BRIDGE_ENUMS(PELVANE_ENUM_NAMES, PELVANE_VALUE_NAME)
#undef PELVANE_ENUM_NAMES
#undef PELVANE_VALUE_NAME
  return "unknown";
}

std::string error_code_name(bridge::DashboardErrorCode code) { return enum_name(code); }

// Log lines as "log <line>": held back until `ready` is printed, then printed as they come.
class LogPrinter {
 public:
  void line(const std::string& text) {
    std::lock_guard guard(m_lock);
    if (m_live) {
      print_line("log " + text);
    } else {
      m_held.push_back(text);
    }
  }
  // Prints the backlog in arrival order and then switches to direct output. Both steps share one
  // lock hold: a line arriving between them would otherwise be held with nothing left to print it.
  void go_live() {
    std::lock_guard guard(m_lock);
    for (const auto& text : m_held) print_line("log " + text);
    m_held.clear();
    m_live = true;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_held;
  bool m_live = false;
};

void print_join_code(Engine& engine) {
  std::lock_guard guard(relay_runtime(engine).server_state);
  print_line("relay join_code=" + relay_runtime(engine).join_code);
}

void answer(const std::string& word, const bridge::DashboardCommandResult& result) {
  print_line("result " + word + " " + (result.error_code ? error_code_name(*result.error_code) : std::string("ok")));
}

// Splits at the first space only: "enable 4000" gives the word enable and the rest 4000, and a
// line without a space is all word. Each non-empty word gets one result line, and a successful
// regenerate adds the new join code after it. An empty line, or one that starts with a space, is
// ignored.
void run_command(Engine& engine, const std::string& line) {
  const auto space = line.find(' ');
  const std::string word = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (word == "disable") {
    std::optional<std::uint16_t> kept;
    {
      // The lock covers only this read and is released before the command runs. The port read here
      // goes back in with the disable, so the call carries the port already set instead of none.
      std::lock_guard guard(relay_runtime(engine).server_state);
      kept = relay_runtime(engine).fixed_port;
    }
    answer(word, configure_relay_server_command(process_dashboard(), &engine, false, kept));
  } else if (word == "enable") {
    std::optional<std::uint16_t> port;
    if (!rest.empty()) {
      port = devtool::parse_port(rest);
      if (!port) return print_line("result enable relayInvalidPort");
    }
    answer(word, configure_relay_server_command(process_dashboard(), &engine, true, port));
  } else if (word == "regenerate") {
    const auto result = regenerate_relay_join_code_command(process_dashboard(), &engine);
    answer(word, result);
    if (!result.error_code) print_join_code(engine);
  } else if (word == "revoke") {
    answer(word, revoke_relay_client_command(process_dashboard(), &engine, rest));
  } else if (!word.empty()) {
    print_line("result " + word + " unknown_command");
  }
}

// The engine's threads run until the process ends; static destructors must not race them.
[[noreturn]] void end_process(int status) {
  // _Exit flushes no streams, so whatever is still buffered in cout has to be pushed out first or
  // it is lost.
  std::cout.flush();
  std::_Exit(status);
}

sigset_t terminate_set() {
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  return terminate;
}

// SIGTERM is taken by sigwait: every thread started after this keeps it blocked.
void block_sigterm() {
  const auto terminate = terminate_set();
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
}

[[noreturn]] void wait_for_sigterm() {
  const auto terminate = terminate_set();
  int signal_number = 0;
  sigwait(&terminate, &signal_number);
  end_process(0);
}

int run_relay_serve(const devtool::Args& args) {
  if (args.empty()) return devtool::usage_error(kRelayServeUsage);
  std::optional<std::uint16_t> port;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      port = devtool::parse_port(args[++i]);
      if (!port) return devtool::usage_error(kRelayServeUsage);
    } else {
      return devtool::usage_error(kRelayServeUsage);
    }
  }
  // Has to come before the engine and the stdin thread start, because threads inherit the signal
  // mask. In a thread that left SIGTERM unblocked, the default action would end the process before
  // sigwait could take it.
  block_sigterm();

  // Static because the observer lambda captures nothing, and because engine threads may still log
  // for as long as the process runs.
  static LogPrinter printer;
  set_log_line_observer(process_dashboard(), [](const std::string& line) { printer.line(line); });
  // A relay alone needs neither discovery nor the dashboard: the plain start-up serves it.
  EngineStartConfig config;
  config.data_dir = args[0];
  config.display_name = "relay";
  config.listen_address = transport::SocketAddress::v4({0, 0, 0, 0}, 0);
  config.dashboard = process_dashboard_handle();
  auto started = start_engine(config);
  if (!started) {
    print_line("failed code=" + started.error().code);
    return 1;
  }
  auto engine = *started;
  const auto result = configure_relay_server_command(process_dashboard(), engine.get(), true, port);
  const auto& relay = result.snapshot.relay;
  print_line("relay server_enabled=" + std::string(relay.enabled ? "true" : "false") +
             " listener_port=" + std::to_string(relay.port) +
             " port_conflict=" + (relay.port_conflict ? "true" : "false"));
  print_join_code(*engine);
  for (const auto& address : relay.addresses) print_line("relay address=" + address);
  auto link = relay_qr_payload(*engine);
  print_line(link ? "relay link=" + *link : "relay link_error=" + link.error().code);
  // A reader can wait for this line: the server state, join code, addresses and link come before
  // it, and the held log lines come after.
  print_line("ready");
  printer.go_live();

  // Reads commands beside the main thread, which stays in sigwait. The lambda holds its own copy
  // of the engine handle, and the end of stdin stops only this thread, so the relay goes on
  // serving until SIGTERM.
  std::thread commands([engine] {
    std::string line;
    while (std::getline(std::cin, line)) run_command(*engine, line);
  });
  commands.detach();
  wait_for_sigterm();
}


// Start-up as the UI does it (no discovery thread), receiving into `receive`, with the log
// lines held back for the printer.
std::optional<bridge::DashboardEngineInitialization> start_node(const std::string& dir, const std::string& receive,
                                                                LogPrinter& printer) {
  // The observer is set before the start so that start-up lines are caught too. It keeps a
  // reference to the printer, so the caller's printer must live until the process ends; the
  // callers here pass static ones.
  set_log_line_observer(process_dashboard(), [&printer](const std::string& line) { printer.line(line); });
  std::filesystem::create_directories(receive);
  auto started = initialize_dashboard_engine({dir, receive, "relay node", true, false}, published_engine_slot());
  if (!started) {
    print_line("failed code=" + started.error().code);
    return std::nullopt;
  }
  return std::move(started).value();
}

// After a successful start the output is a single joined or join_failed line: go_live is not
// called here, so the log lines stay held. Once the engine has been started, the ways out go
// through end_process.
int run_relay_join(const devtool::Args& args) {
  if (args.size() != 2) return devtool::usage_error(kRelayJoinUsage);
  static LogPrinter printer;
  if (!start_node(args[0], args[0] + "/received", printer)) end_process(1);
  // The ids known before the join let the new relay be told apart afterwards: with A saved before
  // and A and B after, B is the one joined.
  std::set<std::string> before;
  for (const auto& saved : dashboard_snapshot(process_dashboard()).relay.saved_relays)
    before.insert(saved.relay_device_id);
  const auto result = bridge::join_relay_server(args[1]);
  if (result.error_code) {
    print_line("join_failed code=" + error_code_name(*result.error_code));
    end_process(1);
  }
  const auto& saved = result.snapshot.relay.saved_relays;
  auto joined = std::find_if(saved.begin(), saved.end(), [&](const auto& relay) { return !before.contains(relay.relay_device_id); });
  // Joining a relay that was already saved adds no new id, so the first saved relay that is
  // connected is reported instead.
  if (joined == saved.end()) joined = std::find_if(saved.begin(), saved.end(), [](const auto& relay) { return relay.connected; });
  if (joined == saved.end()) {
    print_line("join_failed code=relayUnavailable");
    end_process(1);
  }
  std::string addresses;
  for (const auto& address : joined->addresses) addresses += (addresses.empty() ? "" : ",") + address;
  print_line("joined relay=" + joined->relay_device_id + " name=" + joined->display_name + " addresses=" + addresses);
  end_process(0);
}

// Accepts every offer that appears in the dashboard, from a thread of its own.
class OfferAcceptor {
 public:
  // The same pending offer may come back in later snapshots, so m_seen lets each id into the queue
  // once. Ids stay in it for good, and a decided offer is not queued a second time.
  void see(const bridge::DashboardSnapshot& snapshot) {
    std::lock_guard guard(m_lock);
    for (const auto& offer : snapshot.pending_offers) {
      if (m_seen.insert(offer.transfer_id).second) m_queue.push_back(offer.transfer_id);
    }
    m_changed.notify_all();
  }
  // Takes one id at a time under the lock and decides it after the lock is released. see needs the
  // same lock, so holding it during the decision would hold up snapshot delivery, or deadlock if
  // the decision delivered a snapshot on this thread.
  void run() {
    for (;;) {
      std::string id;
      {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return !m_queue.empty(); });
        id = m_queue.front();
        m_queue.pop_front();
      }
      (void)bridge::decide_incoming({id, bridge::DashboardIncomingAction::accept, bridge::DashboardConflictPolicy::rename});
    }
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::set<std::string> m_seen;
  std::deque<std::string> m_queue;
};


int run_relay_node(const devtool::Args& args) {
  if (args.empty()) return devtool::usage_error(kRelayNodeUsage);
  std::string receive = args[0] + "/received";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--recv" && i + 1 < args.size()) {
      receive = args[++i];
    } else {
      return devtool::usage_error(kRelayNodeUsage);
    }
  }
  block_sigterm();
  static LogPrinter printer;
  static OfferAcceptor acceptor;
  // The observer comes first and the engine second, so that offers appearing during the start are
  // queued. They wait there until the acceptor thread starts below, once the engine is known to
  // run.
  set_dashboard_snapshot_observer(process_dashboard(),
                                  [](const bridge::DashboardSnapshot& snapshot) { acceptor.see(snapshot); });
  auto started = start_node(args[0], receive, printer);
  if (!started) end_process(1);
  std::thread([] { acceptor.run(); }).detach();
  print_line("ready listener_port=" + std::to_string(started->listener_port));
  printer.go_live();
  wait_for_sigterm();
}

// The device with this 64-hex id in a snapshot's list: its list id, or none.
std::optional<std::string> listed_device(const bridge::DashboardSnapshot& snapshot, const std::string& device_id) {
  // A device may be listed under the first 32 digits of the 64-digit id, so either the full
  // verified identity or this prefix matches. The result is the list's own id, which
  // run_relay_send puts into its command.
  const auto peer_id = device_id.substr(0, 32);
  for (const auto& device : snapshot.devices) {
    if (device.verified_identity == device_id || device.device_id == peer_id) return device.device_id;
  }
  return std::nullopt;
}

// The last status of one transfer, from the dashboard's snapshots.
class TransferWatch {
 public:
  void see(const bridge::DashboardSnapshot& snapshot) {
    std::lock_guard guard(m_lock);
    m_latest = snapshot;
    m_changed.notify_all();
  }
  template <class Predicate>
  std::optional<bridge::DashboardSnapshot> wait(Predicate done, std::chrono::seconds limit) {
    std::unique_lock guard(m_lock);
    // The condition tests the stored snapshot and not the arrival of one, so a snapshot seen
    // before the wait starts counts too. The copy is returned under the same lock and therefore
    // satisfies done; a timeout gives none. done runs with the lock held and must not call see.
    if (!m_changed.wait_for(guard, limit, [&] { return m_latest && done(*m_latest); })) return std::nullopt;
    return m_latest;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::optional<bridge::DashboardSnapshot> m_latest;
};

bool transfer_ended(const bridge::TransferTask& task) {
  using S = bridge::TransferTaskStatus;
  return task.status == S::completed || task.status == S::failed || task.status == S::cancelled;
}

const bridge::TransferTask* find_transfer(const bridge::DashboardSnapshot& snapshot, const std::string& id) {
  for (const auto& task : snapshot.transfers) {
    if (task.transfer_id == id) return &task;
  }
  return nullptr;
}

int run_relay_send(const devtool::Args& args) {
  if (args.size() < 3 || !devtool::parse_device_id(args[1])) return devtool::usage_error(kRelaySendUsage);
  bridge::StartSendCommand command;
  for (std::size_t i = 2; i < args.size(); ++i) {
    struct stat info {};
    if (::stat(args[i].c_str(), &info) != 0) return devtool::usage_error(kRelaySendUsage);
    bridge::SelectedFileMetadata item;
    item.path = args[i];
    item.display_name = std::filesystem::path(args[i]).filename().string();
    item.is_directory = S_ISDIR(info.st_mode);
    // For a directory st_size is the size of the directory entry itself, not of its contents, so 0
    // is given.
    item.size = item.is_directory ? 0 : static_cast<std::uint64_t>(info.st_size);
    command.files.push_back(std::move(item));
  }
  const bool folder = std::any_of(command.files.begin(), command.files.end(), [](const auto& f) { return f.is_directory; });
  command.content_kind =
      bridge::content_kind_byte(folder ? bridge::SendContentType::folder : bridge::SendContentType::files);
  static LogPrinter printer;
  static TransferWatch watch;
  set_dashboard_snapshot_observer(process_dashboard(),
                                  [](const bridge::DashboardSnapshot& snapshot) { watch.see(snapshot); });
  if (!start_node(args[0], args[0] + "/received", printer)) end_process(1);
  printer.go_live();
  // Seeds the watch with the current state, because nothing more may be published before the wait
  // if the device is already listed.
  watch.see(dashboard_snapshot(process_dashboard()));
  const std::string device_id = args[1];
  auto listed = watch.wait([&](const auto& snapshot) { return listed_device(snapshot, device_id).has_value(); },
                           std::chrono::seconds(30));
  if (!listed) {
    print_line("transfer status=failed code=connection.peer_unavailable");
    end_process(1);
  }
  // The predicate held for this very snapshot, so the lookup finds the device again.
  command.device_id = *listed_device(*listed, device_id);
  const auto result = bridge::start_send(command);
  if (result.error_code || result.snapshot.transfers.empty()) {
    print_line("transfer status=failed code=" +
               (result.error_code ? error_code_name(*result.error_code) : std::string("connection.peer_unavailable")));
    end_process(1);
  }
  const std::string transfer_id = result.snapshot.transfers.front().transfer_id;
  watch.see(dashboard_snapshot(process_dashboard()));
  auto ended = watch.wait(
      [&](const auto& snapshot) {
        const auto* task = find_transfer(snapshot, transfer_id);
        return task != nullptr && transfer_ended(*task);
      },
      std::chrono::hours(24));
  const auto* task = find_transfer(*ended, transfer_id);
  print_line("transfer status=" + enum_name(task->status) + " code=" + task->error_code.value_or("none"));
  // The exit status carries the outcome: 0 for completed, 1 for failed or cancelled.
  end_process(task->status == bridge::TransferTaskStatus::completed ? 0 : 1);
}

const bool registered_relay_join = devtool::register_command(
    {"relay-join", kRelayJoinUsage, "start the engine, join the relay INPUT (link, device key or address) and stop",
     run_relay_join});
const bool registered_relay_node = devtool::register_command(
    {"relay-node", kRelayNodeUsage, "run an engine that keeps its saved relays and accepts every offer",
     run_relay_node});
const bool registered_relay_send = devtool::register_command(
    {"relay-send", kRelaySendUsage, "start the engine, wait for DEVICE_ID in the device list and send PATHs to it",
     run_relay_send});

const bool registered_relay_serve = devtool::register_command(
    {"relay-serve", kRelayServeUsage,
     "run an engine with its relay server on; stdin: disable, enable [P], regenerate, revoke DEVICE_ID",
     run_relay_serve});

}  // namespace
