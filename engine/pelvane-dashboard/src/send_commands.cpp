/*
 * Turns send and retry commands into dashboard tasks and running send work. A new send passes the
 * self-route, source, reachability and command checks, is added as a preparing task under the
 * state lock, claims its sources, and then has its control state set and its request retained
 * before the send task is spawned. A retry reuses the retained request if there is one, and
 * otherwise tries a transfer restored from storage. Locks are held for short blocks one after
 * another, and the spawn comes after the task is visible on the dashboard.
 */
#include "pelvane/dashboard/send_commands.hpp"

#include <limits>

#include "pelvane/base/clock.hpp"
#include "pelvane/bridge/content.hpp"

#include "pelvane/context/engine.hpp"
#include "pelvane/core/native_registry.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/send_commands.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/protocol/validation.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/send_task.hpp"

namespace pelvane::ffi {

SendRequest to_send_request(const bridge::StartSendCommand& command) {
  // The two enumerations hold the same numbers (conversions.cpp asserts them).
  SendRequest request;
  request.device_id = command.device_id;
  request.files.reserve(command.files.size());
  for (const auto& file : command.files) {
    request.files.push_back(
        SendSource{file.path, file.display_name, file.size, file.is_directory, file.is_text, file.is_clipboard});
  }
  // The cast itself checks nothing. start_send runs valid_command on the same content_kind before
  // it creates a task from this request.
  request.content_type = static_cast<SendContentType>(command.content_kind);
  return request;
}

std::vector<bridge::SelectedFileMetadata> to_records(const std::vector<SendSource>& files) {
  std::vector<bridge::SelectedFileMetadata> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    out.push_back(bridge::SelectedFileMetadata{file.path, file.display_name, file.size, file.is_directory, file.is_text,
                                               file.is_clipboard});
  }
  return out;
}

// The first item stands for the whole transfer: its display name becomes the path and its flags
// decide is_text and is_clipboard. Folders count as items but add no bytes, so files of 300 and
// 200 bytes plus one folder give item_count 3 and total_bytes 500. An empty request gives an empty
// path and false flags.
bridge::TransferTask new_send_task(const std::string& transfer_id, const SendRequest& request, std::string peer_name,
                                   std::string peer_id) {
  bridge::TransferTask task;
  task.transfer_id = transfer_id;
  task.peer_name = std::move(peer_name);
  task.peer_id = std::move(peer_id);
  task.path = request.files.empty() ? std::string() : request.files.front().display_name;
  task.item_count = request.files.size();
  for (const auto& file : request.files) {
    if (!file.is_directory) task.total_bytes += file.size;
  }
  task.is_text = !request.files.empty() && request.files.front().is_text;
  task.is_clipboard = !request.files.empty() && request.files.front().is_clipboard;
  task.content_kind = static_cast<std::uint8_t>(request.content_type);
  task.direction = bridge::TransferDirection::send;
  task.status = bridge::TransferTaskStatus::preparing;
  return task;
}

// Registers a send without validating the request or starting it, so both remain with the caller.
// The task is added first, then the control state and the sources, the same order start_send
// follows.
void register_send(Engine& engine, const std::string& transfer_id, const SendRequest& request, std::string peer_name,
                   std::string peer_id) {
  Dashboard& dashboard = dashboard_of(engine);
  auto task = new_send_task(transfer_id, request, std::move(peer_name), std::move(peer_id));
  update_dashboard(dashboard, [&](DashboardState& state) {
    raise_revision(state);
    add_transfer_task(state, std::move(task));
    return true;
  });
  set_transfer_control_state(engine, transfer_id, TransferControlState::Running);
  retain_send_sources(engine, transfer_id, request);
}

namespace bridge {
namespace {

constexpr std::size_t kMaxSendItems = 100'000;
constexpr std::size_t kMaxLocatorBytes = 10'240;

// One snapshot serves both the watchers and the caller, so they see the same state. Passing
// publish as false leaves the watchers alone, as for requests rejected before any task changed.
DashboardCommandResult answer(Dashboard& dashboard, std::optional<DashboardErrorCode> code, bool publish) {
  auto snapshot = dashboard_snapshot(dashboard);
  if (publish) notify_dashboard_watchers(dashboard, snapshot);
  return DashboardCommandResult{std::move(snapshot), code};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Compares the last four bytes, folding ASCII capitals: "shot.PNG" passes, "png" is too short.
bool has_png_suffix(std::string_view name) {
  if (name.size() < 4) return false;
  auto tail = name.substr(name.size() - 4);
  const char* png = ".png";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != png[i]) return false;
  }
  return true;
}

// Checks one item on its own; valid_command adds the rules that depend on the whole selection.
bool valid_item(const SelectedFileMetadata& item) {
  if (item.path.empty() || item.path.size() > kMaxLocatorBytes || has_nul(item.path)) return false;
  if (item.display_name.empty()) return false;
  // A native locator may carry a relative path as its display name, up to 10,240 bytes. Any other
  // item needs a single name of at most 255 bytes without NUL, slash or backslash. The explicit
  // length 3 matters, since a set that starts with NUL would otherwise be read as empty.
  if (is_native_locator(item.path)) {
    if (item.display_name.size() > kMaxLocatorBytes || !core::validate_relative_path(item.display_name)) return false;
  } else if (item.display_name.size() > 255 || item.display_name.find_first_of(std::string_view("\0/\\", 3)) !=
                                                    std::string::npos) {
    return false;
  }
  // A folder must declare size 0, in line with the totals, which skip folders.
  return !(item.is_directory && item.size != 0);
}

bool valid_text_item(const SelectedFileMetadata& item) {
  return item.is_text && !item.is_directory && item.size >= 1 && item.size <= protocol::kTextLimit;
}

bool valid_command(const StartSendCommand& command) {
  const auto& id = command.device_id;
  if (id.empty() || id.size() > 128 || has_nul(id)) return false;
  const auto& items = command.files;
  if (items.empty() || items.size() > kMaxSendItems) return false;
  bool any_folder = false;
  std::uint64_t total = 0;
  for (const auto& item : items) {
    // Text and clipboard items must travel alone. That is why the later checks can look at the
    // first item's flags and speak for the whole selection.
    if ((item.is_text || item.is_clipboard) && items.size() != 1) return false;
    if (!valid_item(item)) return false;
    any_folder = any_folder || item.is_directory;
    if (!item.is_directory) {
      // The room left is compared before adding, because an unsigned sum would wrap unnoticed.
      // With total at 10 below the maximum, a size of 10 is accepted and 11 is refused.
      if (item.size > std::numeric_limits<std::uint64_t>::max() - total) return false;
      total += item.size;
    }
  }
  const auto& first = items.front();
  const auto kind = send_content_type(command.content_kind);
  if (!kind) return false;
  switch (*kind) {
    case SendContentType::media:
    case SendContentType::files: return !any_folder && !first.is_text && !first.is_clipboard;
    // One folder is enough here, and plain files may accompany it; the media and files kinds
    // accept no folder at all.
    case SendContentType::folder: return any_folder && !first.is_text && !first.is_clipboard;
    case SendContentType::text: return !first.is_clipboard && valid_text_item(first);
    case SendContentType::clipboard:
      // Clipboard content is either text within the text limit or a non-empty image within the
      // image limit whose name ends in .png.
      if (!first.is_clipboard) return false;
      if (first.is_text) return valid_text_item(first);
      return !first.is_directory && first.size >= 1 && first.size <= protocol::kClipboardImageLimit &&
             has_png_suffix(first.display_name);
  }
  return false;
}

// The route under the target leads back to this device: it expects this device's identity, or
// one of its addresses is one of this device's own listener endpoints.
bool leads_to_self(Engine& engine, const std::string& target) {
  auto route = engine.routes.get(target);
  return route && (route->expected_peer.matches(engine.identity().device.device_id()) || is_self_route(engine, *route));
}

// Marks a failed outgoing task retrying (dashboard lock held); false when it is not one.
bool mark_task_retrying(DashboardState& state, const std::string& transfer_id) {
  for (auto& task : state.transfers) {
    if (task.transfer_id != transfer_id) continue;
    // A task that is already retrying, or that receives, is left untouched. This makes the call a
    // gate: of two retries for one failed task, the second finds a different status and gets
    // false.
    if (task.status != TransferTaskStatus::failed || task.direction != TransferDirection::send) return false;
    task.status = TransferTaskStatus::retrying;
    // Progress, timing and error fields go back to their starting values, so the new attempt is
    // not shown with the old one's figures. The stored rate data goes too, or the next speed could
    // be computed from bytes sent before the failure.
    task.skipped_count = 0;
    task.transferred_bytes = 0;
    task.reported_bytes = 0;
    task.bytes_per_second = 0;
    task.elapsed_ms = 0;
    task.average_bytes_per_second = 0;
    task.error_code.reset();
    task.error_stage.reset();
    task.error_message.reset();
    task.symlink_summary.reset();
    state.transfer_rates.erase(transfer_id);
    raise_revision(state);
    return true;
  }
  return false;
}

// A send restored from the previous run, still held for a resume: back to running, and the
// maintenance pass starts its reconnection at once.
DashboardCommandResult retry_restored(Engine& engine, const std::string& transfer_id) {
  // Each check answers transferNotRetryable on failure, and the stored transition must succeed
  // before the dashboard task is touched.
  Dashboard& dashboard = dashboard_of(engine);
  const auto wire_id = stored_transfer_of(engine, transfer_id);
  if (!wire_id) {
    engine_log(dashboard, "CONTROL retry_rejected transfer_id=" + transfer_id + " reason=no_session");
    return answer(dashboard, DashboardErrorCode::transferNotRetryable, false);
  }
  bool held = false;
  {
    // The lock covers just this lookup and is released before the storage lock is taken, so the
    // two are not nested.
    std::lock_guard guard(engine.restorable.lock);
    held = engine.restorable.transfers.count(*wire_id) != 0;
  }
  if (!held) {
    engine_log(dashboard, "CONTROL retry_rejected transfer_id=" + transfer_id + " reason=sources_released");
    return answer(dashboard, DashboardErrorCode::transferNotRetryable, false);
  }
  bool stored = false;
  {
    std::lock_guard guard(engine.storage.lock);
    // An absent repository counts as a failed transition, so a restored send cannot be retried
    // without storage.
    stored = engine.storage.repository &&
             engine.storage.repository->control_transfer_transition(*wire_id, storage::TransferTransition::retry, now_unix_ms())
                 .ok();
  }
  if (!stored) return answer(dashboard, DashboardErrorCode::transferNotRetryable, false);
  bool ok = false;
  {
    auto state = lock_dashboard_state(dashboard);
    ok = mark_task_retrying(*state, transfer_id);
  }
  engine_log(dashboard, "CONTROL retry transfer_id=" + transfer_id + " source=restored ok=" + (ok ? "true" : "false"));
  if (!ok) return answer(dashboard, DashboardErrorCode::transferNotRetryable, true);
  // The control state is set to Running before the session and maintenance are notified, so work
  // woken by them does not find the earlier state.
  set_transfer_control_state(engine, transfer_id, TransferControlState::Running);
  notify_session_wakeup(engine);
  notify_session_maintenance(engine);
  return answer(dashboard, std::nullopt, true);
}

}  // namespace

DashboardCommandResult start_send(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                  const StartSendCommand& command) {
  // Without an engine this test is skipped; the request is then refused further down, as
  // peerUnavailable or invalidSelection.
  if (engine && leads_to_self(*engine, command.device_id)) {
    engine_log(dashboard, "SEND rejected_self_route target_id=" + command.device_id);
    return answer(dashboard, DashboardErrorCode::selfConnection, true);
  }
  const SendRequest request = to_send_request(command);
  std::vector<std::string> paths;
  for (const auto& item : request.files) paths.push_back(item.path);
  if (!core::native_sources_available(paths)) return answer(dashboard, DashboardErrorCode::invalidSelection, true);

  std::optional<DashboardErrorCode> refused;
  std::string transfer_id;
  {
    // Device lookup, validation and adding the task share one hold of the lock, so the device
    // cannot change between being found reachable and being copied into the task.
    auto state = lock_dashboard_state(dashboard);
    const DashboardDevice* device = nullptr;
    for (const auto& candidate : state->devices) {
      if (candidate.device_id == command.device_id && candidate.reachable) {
        device = &candidate;
        break;
      }
    }
    // Reachability is decided first: a malformed command for an unreachable device is answered
    // with peerUnavailable, not invalidSelection.
    if (device == nullptr) {
      refused = DashboardErrorCode::peerUnavailable;
    } else if (!valid_command(command) || !engine) {
      refused = DashboardErrorCode::invalidSelection;
    } else {
      // A verified identity wins. Without one, an id such as "fallback-7" yields an empty peer_id,
      // while any other device id is used as it stands.
      std::string peer_id = !device->verified_identity.empty()        ? device->verified_identity
                            : command.device_id.starts_with("fallback-") ? std::string()
                                                                         : device->device_id;
      // The revision is raised before it is used in the id, so successive sends get different ids.
      // If it then reads 42, the transfer is "outgoing-42".
      raise_revision(*state);
      transfer_id = "outgoing-" + std::to_string(state->revision);
      auto task = new_send_task(transfer_id, request, device->display_name, std::move(peer_id));
      add_transfer_task(*state, std::move(task));
    }
  }
  if (refused) return answer(dashboard, refused, true);
  // This reply is captured now and returned at the end, so it shows the accepted task and not
  // whatever the spawned send has done since.
  auto accepted = answer(dashboard, std::nullopt, true);
  // front() relies on valid_command having refused an empty selection above.
  const auto& first = command.files.front();
  engine_log(dashboard, "SEND command_accepted transfer_id=" + transfer_id + " target_id=" + command.device_id +
                            " entries=" + std::to_string(command.files.size()) +
                            " text=" + (first.is_text ? "true" : "false") +
                            " clipboard=" + (first.is_clipboard ? "true" : "false"));
  // The claim needs the transfer id, so it comes after the task exists. A source can vanish after
  // the earlier availability check, and then the task already on the dashboard is recorded as
  // failed.
  if (!core::claim_native_sources(transfer_id, paths)) {
    record_transfer_failure(dashboard, transfer_id, "file.source_permission", "source_claim",
                            "The selected process-local file is no longer available.", std::nullopt);
    return answer(dashboard, DashboardErrorCode::invalidSelection, false);
  }
  set_transfer_control_state(*engine, transfer_id, TransferControlState::Running);
  retain_send_sources(*engine, transfer_id, request);
  spawn_send_task(engine, transfer_id, request);
  engine_log(dashboard, "SEND command_returned transfer_id=" + transfer_id);
  return accepted;
}

DashboardCommandResult retry_transfer(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                      const std::string& transfer_id, std::optional<std::uint8_t> link_policy) {
  if (!valid_transfer_id(transfer_id)) return answer(dashboard, DashboardErrorCode::transferNotRetryable, false);
  {
    auto state = lock_dashboard_state(dashboard);
    for (const auto& task : state->transfers) {
      // Repeating a retry that is already under way counts as success and starts nothing. The
      // snapshot is cloned directly because the state lock is already held.
      if (task.transfer_id == transfer_id && task.status == TransferTaskStatus::retrying) {
        return DashboardCommandResult{clone_dashboard_snapshot(*state), std::nullopt};
      }
    }
  }
  if (!engine) return answer(dashboard, DashboardErrorCode::transferNotRetryable, false);
  std::optional<SendRequest> request;
  {
    std::lock_guard guard(engine->retained_sends.lock);
    auto it = engine->retained_sends.sends.find(transfer_id);
    if (it != engine->retained_sends.sends.end()) {
      // The policy is written to the retained entry itself, while the request is copied out so
      // that the lock need not be held during the steps below.
      if (link_policy) it->second->link_policy = static_cast<core::LinkPolicy>(*link_policy);
      request = it->second->request;
    } else if (link_policy) {
      // A link policy needs a retained entry to be stored in. The restored path takes no policy,
      // so the call is refused here and the policy is not silently dropped.
      return answer(dashboard, DashboardErrorCode::transferNotRetryable, false);
    }
  }
  if (!request) return retry_restored(*engine, transfer_id);
  bool ok = false;
  {
    auto state = lock_dashboard_state(dashboard);
    // Marking comes before spawning, so concurrent retries that both reach this point start one
    // send task between them.
    ok = mark_task_retrying(*state, transfer_id);
  }
  engine_log(dashboard, "CONTROL retry transfer_id=" + transfer_id + " source=retained ok=" + (ok ? "true" : "false"));
  if (!ok) return answer(dashboard, DashboardErrorCode::transferNotRetryable, true);
  auto result = answer(dashboard, std::nullopt, true);
  spawn_send_task(engine, transfer_id, *request);
  return result;
}

}  // namespace bridge
}  // namespace pelvane::ffi
