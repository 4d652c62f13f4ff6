// pelvane-devtool send: one sending-only engine sends PATHs to a peer at HOST:PORT and prints
// its log lines, the transfer's status changes and the outcome.

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "command.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/send_commands.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/engine_testing/devtool_support.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/send_task.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;
using devtool::print_line;

constexpr std::string_view kSendUsage =
    "send DIR HOST:PORT --expect DEVICE_ID_HEX [--text | --clipboard] [--cancel-after-bytes N] PATH...";
// One run makes one transfer, so a fixed id serves to register it, pick it out of snapshots and
// cancel it.
constexpr std::string_view kTransferId = "outgoing-1";

std::string_view status_name(bridge::TransferTaskStatus status) {
  switch (status) {
    case bridge::TransferTaskStatus::awaitingAcceptance: return "AwaitingAcceptance";
    case bridge::TransferTaskStatus::preparing: return "Preparing";
    case bridge::TransferTaskStatus::transferring: return "Transferring";
    case bridge::TransferTaskStatus::retrying: return "Retrying";
    case bridge::TransferTaskStatus::paused: return "Paused";
    case bridge::TransferTaskStatus::failed: return "Failed";
    case bridge::TransferTaskStatus::completed: return "Completed";
    case bridge::TransferTaskStatus::cancelled: return "Cancelled";
  }
  // Reached just for a value outside the enumerators, since each case above returns.
  return "Preparing";
}

struct SendArgs {
  std::string dir;
  transport::SocketAddress address;
  DeviceIdBytes expect{};
  bool text = false;
  bool clipboard = false;
  // Empty means no cancel. Zero is a real limit that is met at once, before any byte is sent.
  std::optional<std::uint64_t> cancel_after;
  std::vector<std::string> paths;
};

// Takes DIR and HOST:PORT by position, then options and PATHs in any order. Gives no value for
// malformed input, so the caller can print the usage before anything is started.
std::optional<SendArgs> parse_send_args(const devtool::Args& args) {
  if (args.size() < 2) return std::nullopt;
  auto address = transport::SocketAddress::parse(args[1]);
  if (!address) return std::nullopt;
  SendArgs out;
  out.dir = args[0];
  out.address = *address;
  bool expected = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // An option that needs a value but comes last fails its own branch and falls through to the
    // "--" branch, which refuses it.
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--expect" && has_value) {
      auto id = devtool::parse_device_id(args[++i]);
      if (!id) return std::nullopt;
      out.expect = *id;
      expected = true;
    } else if (args[i] == "--text") {
      out.text = true;
    } else if (args[i] == "--clipboard") {
      out.clipboard = true;
    } else if (args[i] == "--cancel-after-bytes" && has_value) {
      try {
        std::size_t used = 0;
        out.cancel_after = std::stoull(args[++i], &used);
        // stoull stops at the first character that isn't a digit: for "12x" it uses 2 of 3
        // characters, and the input is refused. args[i] is already the value here, as i moved on
        // in the line above.
        if (used != args[i].size()) return std::nullopt;
      } catch (...) {
        return std::nullopt;
      }
    } else if (args[i].starts_with("--")) {
      // This also catches a PATH that begins with "--"; it can be given as "./--name" instead.
      return std::nullopt;
    } else {
      out.paths.push_back(args[i]);
    }
  }
  // The peer's id is mandatory, at least one PATH is needed, and text and clipboard exclude each
  // other.
  if (!expected || out.paths.empty() || (out.text && out.clipboard)) return std::nullopt;
  return out;
}

// Looks up each PATH on disk and turns it into a source. One PATH that can't be looked up drops
// the whole request. stat follows links, so a link to a folder counts as a folder.
std::optional<SendRequest> build_request(const SendArgs& args, const std::string& target) {
  SendRequest request;
  request.device_id = target;
  bool any_folder = false;
  for (const auto& path : args.paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    SendSource item;
    item.path = path;
    item.display_name = std::filesystem::path(path).filename().string();
    item.is_directory = S_ISDIR(st.st_mode);
    item.size = item.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    item.is_text = args.text;
    item.is_clipboard = args.clipboard;
    any_folder = any_folder || item.is_directory;
    request.files.push_back(std::move(item));
  }
  // The first match wins: the text or clipboard option decides before the kind of the paths does,
  // and a single folder among files makes the whole request a folder send.
  request.content_type = args.text        ? SendContentType::text
                         : args.clipboard ? SendContentType::clipboard
                         : any_folder     ? SendContentType::folder
                                          : SendContentType::files;
  return request;
}

// Prints the task's line when its status or code changes; asks for the cancel once the bytes
// reach the limit (the observer itself must not call into the engine).
struct TaskWatch {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t revision = 0;
  // Empty until the first snapshot with the task, so its first state is printed whatever it is.
  std::optional<std::pair<bridge::TransferTaskStatus, std::optional<std::string>>> shown;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;

  void see(const bridge::DashboardSnapshot& snapshot) {
    std::lock_guard guard(lock);
    // A snapshot older than the last one seen is dropped, so progress and status don't step back
    // if snapshots arrive out of order.
    if (snapshot.revision < revision) return;
    revision = snapshot.revision;
    for (const auto& task : snapshot.transfers) {
      if (task.transfer_id != kTransferId) continue;
      transferred = task.transferred_bytes;
      total = task.total_bytes;
      auto now = std::make_pair(task.status, task.error_code);
      // Progress alone prints nothing: byte counts are stored above but aren't part of the
      // comparison.
      if (shown != now) {
        shown = now;
        print_line("transfer id=" + std::string(kTransferId) + " direction=send status=" +
                   std::string(status_name(task.status)) + " transferred=" + std::to_string(task.transferred_bytes) +
                   " total=" + std::to_string(task.total_bytes) + " code=" + task.error_code.value_or("-"));
      }
      // Wakes the waiter for each snapshot with the task, not just on a printed change, because
      // the cancel waits for the byte count.
      changed.notify_all();
    }
  }
};

// Leaves without tearing the engine down: a cancelled send may still hold runtime work.
[[noreturn]] void finish(int status) {
  // _Exit flushes no streams and runs no destructors, so output still buffered would be lost
  // without these two calls.
  std::fflush(stdout);
  std::cout.flush();
  std::_Exit(status);
}

// Starts an engine, runs one send on its runtime and waits for the result. The exit status is 0
// when sent, 1 when failed and 3 when cancelled.
int run_send(const devtool::Args& args) {
  auto parsed = parse_send_args(args);
  if (!parsed) return devtool::usage_error(kSendUsage);
  const std::string target = peer_id_text(parsed->expect);
  auto request = build_request(*parsed, target);
  if (!request) return devtool::usage_error(kSendUsage);

  // Both observers are set before the engine starts, so log lines and snapshots from the start are
  // seen too.
  set_log_line_observer(process_dashboard(), [](const std::string& line) { print_line("log " + line); });
  auto watch = std::make_shared<TaskWatch>();
  // The observer shares ownership of the watch, which therefore stays valid even when run_send
  // returns early because the engine didn't start.
  set_dashboard_snapshot_observer(process_dashboard(),
                                  [watch](const bridge::DashboardSnapshot& snapshot) { watch->see(snapshot); });
  EngineStartConfig config;
  config.data_dir = parsed->dir;
  config.display_name = "devtool send";
  config.start_listener = false;
  config.start_runtime = true;
  config.dashboard = process_dashboard_handle();
  auto started = start_engine(config);
  if (!started) {
    print_line("failed code=" + started.error().code);
    return 1;
  }
  auto engine = *started;
  // The route must be there before the task runs. It holds the one address given and the device id
  // expected at the other end.
  engine->routes.set(target, PeerRoute{{parsed->address}, {}, ExpectedPeer::device(parsed->expect)});

  const std::string transfer_id(kTransferId);
  register_send(*engine, transfer_id, *request, "peer", target);
  // The completion handler refers to finished and done by reference. They stay alive because, once
  // the task is spawned, this function ends through finish, which exits without unwinding the
  // stack.
  std::promise<std::optional<EngineFailure>> finished;
  auto outcome = finished.get_future();
  std::atomic<bool> done{false};
  {
    std::shared_ptr<SessionRuntime> runtime;
    {
      // The pointer is copied under the lock and used after it is released, so the lock isn't held
      // during the spawn.
      std::lock_guard guard(engine->runtime.lock);
      runtime = engine->runtime.runtime;
    }
    asio::co_spawn(asio::make_strand(runtime->executor()), run_send_task(engine, transfer_id, *request),
                   [&finished, &done, watch](std::exception_ptr error, std::optional<EngineFailure> failure) {
                     // An exception that escapes the task becomes an ordinary failure, so the code
                     // after the wait has one kind of result to handle.
                     if (error) failure = engine_failure("runtime", "session.blocking_task");
                     finished.set_value(std::move(failure));
                     // done changes under the watch's lock so the waiter can't miss it between
                     // testing its condition and going to sleep.
                     std::lock_guard guard(watch->lock);
                     done = true;
                     watch->changed.notify_all();
                   });
  }
  if (parsed->cancel_after) {
    std::unique_lock guard(watch->lock);
    // Ends on whichever comes first: the byte limit or the end of the task. Without done, a send
    // that failed or finished below the limit would leave this waiting forever.
    watch->changed.wait(guard, [&] { return done || watch->transferred >= *parsed->cancel_after; });
    if (!done) {
      // Released before calling into the engine: a snapshot published during that call would need
      // the same lock in see.
      guard.unlock();
      set_transfer_control_state(*engine, transfer_id, TransferControlState::Cancelled);
    }
  }
  // Blocks until the completion handler delivers. After a cancel request this still waits for the
  // task to end and report it.
  auto failure = outcome.get();
  std::uint64_t total = 0;
  {
    std::lock_guard guard(watch->lock);
    // Taken from the last snapshot seen; it stays 0 if none contained the transfer.
    total = watch->total;
  }
  if (!failure) {
    print_line("sent transfer_id=" + transfer_id + " bytes=" + std::to_string(total));
    finish(0);
  }
  // A cancel arrives as a failure with its own code, so it is told apart here before the general
  // failure line.
  if (failure->code == kTransferCancelled) {
    print_line("cancelled transfer_id=" + transfer_id);
    finish(3);
  }
  print_line("failed transfer_id=" + transfer_id + " stage=" + std::string(failure->stage) + " code=" + failure->code);
  finish(1);
}

// Initialised before main, so the command is registered without being named elsewhere in this
// code.
const bool registered_send = devtool::register_command(
    {"send", kSendUsage, "send PATHs to the peer at HOST:PORT and print the transfer's progress", run_send});

}  // namespace
