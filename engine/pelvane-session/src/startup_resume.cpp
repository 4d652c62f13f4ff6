/*
 * Resumes sends left over from an earlier run and tells the receiver when such a send was
 * cancelled. Interrupted transfers wait in engine.restorable, keyed by wire id.
 * spawn_startup_resumes looks for a route to the peer, takes the entry out of that map and hands
 * it to a coroutine, which rebuilds the file sources, reconnects and sends. Success or a cancel
 * leaves the entry out, while another failure puts it back with its label set to Dormant. Removing
 * the entry under the lock is what gives a task ownership of it.
 */
#include "pelvane/session/startup_resume.hpp"

#include <asio/strand.hpp>

#include "pelvane/base/utf8.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/reconnect.hpp"

namespace pelvane::ffi {
namespace {

constexpr std::string_view kStartupResumeStage = "startup_resume";
constexpr std::chrono::seconds kRestoredCancelLimit{60};

// The stored rows as manifest entries, without their sources.
std::vector<core::ManifestItem> restored_items(const std::vector<storage::TransferFileRow>& rows) {
  // One item per row in the same order: restored_send_sources fills in the sources by index.
  std::vector<core::ManifestItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    core::ManifestItem item;
    item.relative_path = row.relative_path;
    item.size = row.size;
    item.file_id = row.file_id;
    item.modified_ms = row.mtime_ms;
    item.content_hash = row.expected_hash;
    items.push_back(std::move(item));
  }
  return items;
}

// Returns a shared copy, so the runtime outlives the lock while the caller uses it. It can be
// null, which both callers check.
std::shared_ptr<SessionRuntime> current_runtime(Engine& engine) {
  std::lock_guard guard(engine.runtime.lock);
  return engine.runtime.runtime;
}

void put_back(Engine& engine, core::RecoveryEntry entry) {
  // Copied first, so that the map key does not refer into the entry being moved.
  const auto wire_id = entry.transfer.transfer_id;
  std::lock_guard guard(engine.restorable.lock);
  engine.restorable.transfers.insert_or_assign(wire_id, std::move(entry));
}

// Connects, resumes and sends what the receiver misses; the code of the first failure.
asio::awaitable<CodeResult<void>> run_startup_resume(Engine& engine, const core::RecoveryEntry& entry,
                                                     const std::string& label,
                                                     std::optional<TransferDetailTracker>& tracker) {
  const auto& row = entry.transfer;
  auto connector = build_peer_connector(engine);
  if (!connector) co_return fail(std::move(connector).error());
  auto sources = restored_send_sources(entry.files);
  if (!sources) co_return fail(std::move(sources).error());
  // Text and clipboard sends get no tracker, so the reconnect input and the later events receive a
  // null pointer for them.
  if (!row.is_text && !row.is_clipboard) {
    // Has to run before the sources are moved into the reconnect input below.
    tracker.emplace(build_detail_tracker_for_task(label, TransferDetailHeader{}, *sources, true));
    engine.events().details_changed(*tracker, engine.clock().now(), DetailPublish::now);
  }
  ReconnectInput input{label,
                       peer_id_text(row.peer_device_id),
                       std::move(connector).value(),
                       row.transfer_id,
                       row.peer_device_id,
                       row.manifest_hash,
                       std::move(sources).value(),
                       row.total_bytes,
                       tracker ? &*tracker : nullptr};
  co_return co_await connect_with_route_fallback(engine, std::move(input));
}

}  // namespace

CodeResult<std::vector<core::ManifestItem>> restored_send_sources(const std::vector<storage::TransferFileRow>& rows) {
  auto items = restored_items(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& locator = rows[i].source_locator;
    // One row without a usable locator fails the whole transfer, and the error names that row's
    // relative path.
    if (!locator || !is_valid_utf8(ByteView(locator->data(), locator->size()))) {
      return fail(code_failure("recovery.source_permission", rows[i].relative_path));
    }
    std::string text(locator->begin(), locator->end());
    // Other hosts' scoped references are carried as such; a process-local locator of the old
    // run means nothing now and is tried as a path like any other.
    const bool scoped = text.starts_with("content://") || text.starts_with("ios-scoped:v1:");
    items[i].source = core::ManifestSource{scoped ? core::ManifestSource::Kind::Scoped : core::ManifestSource::Kind::Path,
                                           std::move(text)};
  }
  return items;
}

std::optional<core::RecoveryEntry> take_restorable_transfer(Engine& engine, const storage::Id16& wire_id) {
  // Find and erase share one lock, so of two callers with the same id one gets the entry and the
  // other nullopt.
  std::lock_guard guard(engine.restorable.lock);
  auto it = engine.restorable.transfers.find(wire_id);
  if (it == engine.restorable.transfers.end()) return std::nullopt;
  auto entry = std::move(it->second);
  engine.restorable.transfers.erase(it);
  return entry;
}

void spawn_startup_resumes(const std::shared_ptr<Engine>& engine) {
  std::vector<core::RecoveryEntry> waiting;
  {
    std::lock_guard guard(engine->restorable.lock);
    // Copies the entries, because the loop below takes this lock again for each removal.
    for (const auto& [wire_id, entry] : engine->restorable.transfers) waiting.push_back(entry);
  }
  for (auto& entry : waiting) {
    const std::string label = core::recovered_session_label(entry.transfer.transfer_id);
    {
      std::lock_guard guard(engine->transfer_control.lock);
      auto it = engine->transfer_control.states.find(label);
      // A label with no recorded state may start. One left Dormant by a failed resume is skipped
      // here.
      if (it != engine->transfer_control.states.end() && it->second != TransferControlState::Running) continue;
    }
    const auto& peer = entry.transfer.peer_device_id;
    auto route = lookup_peer_route(*engine, peer_id_text(peer), peer);
    // Without a candidate or relay route the entry has not been taken yet and stays restorable for
    // a later call.
    if (!route || (route->candidates.empty() && route->relay_routes.empty())) continue;
    // The removal decides: a cancel that took the entry meanwhile wins.
    auto taken = take_restorable_transfer(*engine, entry.transfer.transfer_id);
    if (!taken) continue;
    auto runtime = current_runtime(*engine);
    if (!runtime) {
      // Only the entry in hand needs returning. With three waiting and no runtime at the second,
      // the first is already running, the second goes back and the third never left the map.
      put_back(*engine, std::move(*taken));
      return;
    }
    spawn_task(asio::make_strand(runtime->executor()), "resume_transfers_at_startup",
               resume_transfers_at_startup(engine, std::move(*taken), std::move(*route)), engine_spawn_log(engine));
  }
}

asio::awaitable<void> resume_transfers_at_startup(std::shared_ptr<Engine> engine_ref,
                                                  core::RecoveryEntry entry, PeerRoute /*route*/) {
  // The route only decided that the resume starts now; the loop looks the peer up per attempt.
  Engine& engine = *engine_ref;
  // Label, id and total are copies because the failure path moves the entry away and still needs
  // them.
  const std::string label = core::recovered_session_label(entry.transfer.transfer_id);
  const auto wire_id = entry.transfer.transfer_id;
  const std::uint64_t total = entry.transfer.total_bytes;
  // Lives in this frame because the reconnect input holds a raw pointer to it across the await.
  std::optional<TransferDetailTracker> tracker;
  auto outcome = co_await run_startup_resume(engine, entry, label, tracker);
  if (outcome) {
    if (tracker) complete_all_detail_items(*tracker, engine.clock().now());
    engine.events().transfer_finished(label, total, tracker ? &*tracker : nullptr, engine.clock().now());
    // A completed send whose state could not be stored is still complete.
    (void)co_await persist_progress_async(engine, wire_id, storage::TransferState::completed, {});
    co_return;
  }
  if (tracker) engine.events().details_ended(label, &*tracker, engine.clock().now());
  const std::string code = outcome.error().code;
  // A cancelled transfer is neither put back nor reported as failed.
  if (code == kTransferCancelled) co_return;
  // Set before the entry returns to the map, otherwise a concurrent spawn_startup_resumes could
  // find it there and start it again.
  set_transfer_control_state(engine, label, TransferControlState::Dormant);
  put_back(engine, std::move(entry));
  engine.events().transfer_failed(
      label, TransferFailureReport{code, std::string(kStartupResumeStage),
                                   "Startup recovery stopped safely. Stable engine code: " + code + ".", std::nullopt});
  (void)co_await persist_progress_async(engine, wire_id, storage::TransferState::failed, code);
}

void spawn_restored_cancel_notice(const std::shared_ptr<Engine>& engine, core::RecoveryEntry entry) {
  auto runtime = current_runtime(*engine);
  // The notice is best effort: without a runtime it is dropped, and its result is ignored below.
  if (!runtime) return;
  spawn_task(asio::make_strand(runtime->executor()), "notify_restored_cancel", notify_restored_cancel(engine, std::move(entry)),
      engine_spawn_log(engine));
}

asio::awaitable<void> notify_restored_cancel(std::shared_ptr<Engine> engine_ref, core::RecoveryEntry entry) {
  Engine& engine = *engine_ref;
  auto connector = build_peer_connector(engine);
  if (!connector) co_return;
  const auto& row = entry.transfer;
  // Uses the items without sources, so a row whose locator is missing or unreadable does not stop
  // the cancel from being sent.
  auto request = build_resume_request(core::recovered_session_label(row.transfer_id), row.transfer_id,
                                      row.peer_device_id, row.manifest_hash, restored_items(entry.files));
  (void)co_await notify_cancel_via_reconnect(kRestoredCancelLimit, engine, peer_id_text(row.peer_device_id),
                                             std::move(connector).value(), std::move(request), "restored");
}

}  // namespace pelvane::ffi
