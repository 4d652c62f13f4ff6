/*
 * Drives a send from source preparation to final cleanup. spawn_send_task starts run_send_task on
 * its own strand; that coroutine prepares the sources once, then runs session attempts until one
 * succeeds, fails for good, is cancelled or exhausts its waiting window. Blocking work such as
 * scanning goes to the engine's blocking pool. The lock-guarded map of retained sends is the
 * shared state: it holds the request, link policy and staging folder, so retain_send_sources has
 * to run before the task for these to be found. How the task ends decides whether claims, leases,
 * staging and the retained entry are released or kept.
 */
#include "pelvane/session/send_task.hpp"

#include <thread>

#include <asio/strand.hpp>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/core/native_registry.hpp"
#include "pelvane/core/package_staging.hpp"
#include "pelvane/core/source_reader.hpp"
#include "pelvane/protocol/validation.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/reconnect.hpp"
#include "pelvane/session/send_session.hpp"

namespace pelvane::ffi {
namespace {

constexpr std::string_view kSourceValidation = "source_validation";

// The return after the switch serves Ask and would also cover a value outside the enum, so the log
// text is never empty.
std::string_view link_policy_name(core::LinkPolicy policy) {
  switch (policy) {
    case core::LinkPolicy::Skip: return "Skip";
    case core::LinkPolicy::Package: return "Package";
    case core::LinkPolicy::Ask: break;
  }
  return "Ask";
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// A failure of the task with the scan's link summary when it carries one.
struct TaskFailure {
  EngineFailure failure;
  std::optional<core::SymlinkSummary> symlinks;
};

// Does nothing when no record was stored, as when preparation fails before a session creates one.
// The reference parameters are valid only because callers await the coroutine at once; it must not
// be spawned detached.
asio::awaitable<void> mark_send_record_failed(Engine& engine, const std::string& transfer_id,
                                              const std::string& code) {
  auto record = stored_transfer_of(engine, transfer_id);
  if (!record) co_return;
  (void)co_await persist_progress_async(engine, *record, storage::TransferState::failed, code);
}

// An absent folder leaves the recorded one untouched, so a scan without staging does not erase
// what an earlier scan recorded. The entry may already have been evicted or released, in which
// case nothing is recorded.
void record_staging(Engine& engine, const std::string& transfer_id,
                    const std::optional<std::filesystem::path>& staging) {
  if (!staging) return;
  std::lock_guard guard(engine.retained_sends.lock);
  auto it = engine.retained_sends.sends.find(transfer_id);
  if (it != engine.retained_sends.sends.end()) it->second->staging = staging;
}

struct Prepared {
  PreparedSources sources;
  // Stays empty for text and clipboard sends; the session then receives a null tracker and no
  // detail events are published.
  std::optional<TransferDetailTracker> tracker;
};

// Steps up to the prepared sources: scan, text, limits, total, tracker.
asio::awaitable<Result<Prepared, TaskFailure>> prepare_sources(Engine& engine, const std::string& transfer_id,
                                                               const SendRequest& request) {
  // The first file alone decides the kind of the whole request. An empty request counts as neither
  // text nor clipboard.
  const bool is_text = !request.files.empty() && request.files.front().is_text;
  const bool is_clipboard = !request.files.empty() && request.files.front().is_clipboard;
  engine_log(engine, "SEND sources_preparing transfer_id=" + transfer_id + " text=" + std::string(bool_text(is_text)) +
                         " clipboard=" + std::string(bool_text(is_clipboard)));
  core::LinkPolicy policy = core::LinkPolicy::Ask;
  std::optional<std::filesystem::path> staging;
  // A retained entry supplies the link policy and the staging folder of an earlier scan. Without
  // one the scan runs with Ask and no folder.
  if (auto entry = retained_send(engine, transfer_id)) {
    policy = entry->link_policy;
    staging = entry->staging;
  }
  std::vector<core::SelectedEntry> selection;
  for (const auto& file : request.files) selection.push_back({file.path, file.display_name, file.size, file.is_directory});

  using ScanOutcome = Result<core::ManifestScan, core::ScanFailure>;
  // The body runs on a pool thread, so it holds its own copies of the id, selection, policy and
  // folder. The engine is held by reference and must outlive the scan, which run_send_task ensures
  // through its shared pointer.
  auto scan_body = [&engine, transfer_id, selection, policy, staging]() -> CodeResult<ScanOutcome> {
        auto cancelled = [&engine, transfer_id] {
          return transfer_control_state(engine, transfer_id) == TransferControlState::Cancelled;
        };
        auto scan = core::scan_manifest(selection, policy, engine.identity().data_dir, staging, cancelled,
                                        engine_log_sink(engine));
        // Recorded on failure as well as success, since a failed scan can also leave a staging
        // folder that later cleanup has to find.
        record_staging(engine, transfer_id, scan ? scan->staging_folder : scan.error().staging_folder);
        return scan;
      };
  auto scanned = co_await run_blocking<ScanOutcome>(engine, std::move(scan_body));
  // Two layers can fail. This outer one means the blocking job gave no scan outcome, so there is
  // no link summary to pass on; the inner one below is a failed scan and carries its summary.
  if (!scanned) {
    co_return fail(TaskFailure{engine_failure(kSourceValidation, scanned.error().code), std::nullopt});
  }
  if (!*scanned) {
    auto& failure = scanned->error();
    co_return fail(TaskFailure{engine_failure(kSourceValidation, failure.code), failure.summary});
  }
  Prepared out;
  out.sources.items = std::move(scanned->value().items);
  out.sources.is_text = is_text;
  out.sources.is_clipboard = is_clipboard;
  out.sources.send_type = static_cast<std::uint8_t>(request.content_type);
  engine_log(engine, "SEND sources_ready transfer_id=" + transfer_id + " entries=" +
                         std::to_string(out.sources.items.size()) +
                         " link_policy=" + std::string(link_policy_name(policy)));
  if (is_text) {
    if (out.sources.items.empty() || !out.sources.items.front().source) {
      co_return fail(TaskFailure{engine_failure(kSourceValidation, "text.invalid_source"), std::nullopt});
    }
    const core::ManifestSource source = *out.sources.items.front().source;
    auto read_body = [source]() -> CodeResult<std::string> {
      auto read = core::read_text_source(source);
      if (!read) return fail(code_failure(read.error()));
      return std::move(read).value();
    };
    auto preview = co_await run_blocking<std::string>(engine, std::move(read_body), "text.invalid_source");
    if (!preview) co_return fail(TaskFailure{engine_failure(kSourceValidation, preview.error().code), std::nullopt});
    // Published before the string is moved into the prepared sources on the next line; swapping
    // the two would publish a moved-from string.
    engine.events().transfer_preview(transfer_id, *preview);
    out.sources.text_preview = std::move(preview).value();
  }
  auto total = check_send_limits(out.sources.items, is_text, is_clipboard);
  if (!total) co_return fail(TaskFailure{engine_failure(kSourceValidation, total.error().code), std::nullopt});
  out.sources.total = *total;
  engine.events().transfer_total(transfer_id, *total);
  if (!is_text && !is_clipboard) {
    out.tracker.emplace(build_detail_tracker_for_task(transfer_id, TransferDetailHeader{}, out.sources.items, false));
    engine.events().details_changed(*out.tracker, engine.clock().now(), DetailPublish::now);
  }
  // Built explicitly: GCC 12 mishandles the implicit conversion of a local in co_return.
  co_return Result<Prepared, TaskFailure>(std::move(out));
}

}  // namespace

// The three prefixes do not overlap: "native-dir-file:v1:x" fails the "native-dir:v1:" test
// because a hyphen, not a colon, follows "native-dir". Each form therefore needs its own check.
bool is_native_locator(std::string_view locator) {
  return locator.starts_with("native-fd:v1:") || locator.starts_with("native-dir:v1:") ||
         locator.starts_with("native-dir-file:v1:");
}

bool has_native_sources(const SendRequest& request) {
  for (const auto& file : request.files) {
    if (is_native_locator(file.path)) return true;
  }
  return false;
}

// Makes room before inserting, so this function does not grow the map past kRetainedSends. The
// evicted entry is kept alive by its shared pointer, which lets its cleanup run after the lock is
// dropped.
void retain_send_sources(Engine& engine, const std::string& transfer_id, const SendRequest& request) {
  std::optional<std::pair<std::string, std::shared_ptr<RetainedSend>>> evicted;
  {
    std::lock_guard guard(engine.retained_sends.lock);
    if (engine.retained_sends.sends.size() >= kRetainedSends) {
      auto first = engine.retained_sends.sends.begin();
      evicted.emplace(first->first, first->second);
      engine.retained_sends.sends.erase(first);
    }
    auto entry = std::make_shared<RetainedSend>();
    entry->request = request;
    engine.retained_sends.sends.insert_or_assign(transfer_id, std::move(entry));
  }
  if (!evicted) return;
  // An evicted send that has not been reported as failed may still be running and reading its
  // sources, so its claims and staging are left alone.
  if (!engine.events().transfer_has_failed(evicted->first)) return;
  core::release_native_claims(evicted->first);
  remove_package_staging_if_unused(engine, evicted->first, *evicted->second);
}

// The returned pointer keeps the entry alive even if another thread removes it from the map
// afterwards. Null means nothing is retained under this id.
std::shared_ptr<RetainedSend> retained_send(Engine& engine, const std::string& transfer_id) {
  std::lock_guard guard(engine.retained_sends.lock);
  auto it = engine.retained_sends.sends.find(transfer_id);
  return it == engine.retained_sends.sends.end() ? nullptr : it->second;
}

namespace {

// Removes the transfer's retained entry from the map and hands it over; none when absent.
std::shared_ptr<RetainedSend> take_retained_send(Engine& engine, const std::string& transfer_id) {
  std::lock_guard guard(engine.retained_sends.lock);
  auto it = engine.retained_sends.sends.find(transfer_id);
  if (it == engine.retained_sends.sends.end()) return nullptr;
  auto entry = std::move(it->second);
  engine.retained_sends.sends.erase(it);
  return entry;
}

}  // namespace

// Drops the entry and possibly its staging folder, but not native claims or directory leases;
// callers with native sources release those separately. A repeated call finds no entry and
// returns.
void release_retained_sources(Engine& engine, const std::string& transfer_id) {
  auto entry = take_retained_send(engine, transfer_id);
  if (!entry) return;
  remove_package_staging_if_unused(engine, transfer_id, *entry);
}

void remove_package_staging_if_unused(Engine& engine, const std::string& transfer_id,
                                      const RetainedSend& entry) {
  if (!entry.staging) return;
  // A stored transfer record keeps the folder on disk, so staging is removed only once no record
  // exists for the id.
  if (stored_transfer_of(engine, transfer_id)) return;
  core::remove_package_staging(engine.identity().data_dir, *entry.staging, engine_log_sink(engine));
}

void release_directory_leases(const std::string& transfer_id) {
  for (const auto& key : core::release_directory_leases(transfer_id)) core::notify_lease_released(key);
}

// Taking the entry out of the map first means that of two concurrent callers only one goes on to
// release the claims and leases.
void release_transfer_sources(Engine& engine, const std::string& transfer_id) {
  auto entry = take_retained_send(engine, transfer_id);
  if (!entry) return;
  remove_package_staging_if_unused(engine, transfer_id, *entry);
  if (!has_native_sources(entry->request)) return;
  core::release_native_claims(transfer_id);
  std::lock_guard guard(engine.runtime.lock);
  if (engine.runtime.runtime) {
    // asio::post queues the job and never runs it inline, so the leases are not released while the
    // runtime lock is held. The lock keeps the runtime pointer from changing between the test and
    // the post.
    asio::post(engine.runtime.runtime->blocking_pool(), [transfer_id] { release_directory_leases(transfer_id); });
  }
}

// Decides whether a failed native send keeps its sources. The set is wider than the two codes
// run_send_task retries by itself: "transport.timeout", for example, ends the task but leaves the
// sources retained.
bool should_wait_for_peer(std::string_view code) {
  return code == "transfer.offer_rejected" || code == "connection.peer_unavailable" ||
         code == "connection.peer_unreachable" || code == "lifecycle.receive_unavailable" || code == "transport.io" ||
         code == "transport.closed" || code == "transport.timeout" || code == "transport.tls_handshake";
}

CodeResult<std::uint64_t> check_send_limits(const std::vector<core::ManifestItem>& items, bool is_text,
                                            bool is_clipboard) {
  std::uint64_t total = 0;
  for (const auto& item : items) {
    if (item.is_directory) continue;
    if (item.size > protocol::kTransferPayloadLimit) return fail(code_failure("selection.file_too_large"));
    // Compares against the remaining room because adding first could wrap around. With total at
    // the maximum minus 5, an item of 6 is refused, while one of 5 fits and brings the sum exactly
    // to the maximum.
    if (item.size > std::numeric_limits<std::uint64_t>::max() - total) {
      return fail(code_failure("selection.total_overflow"));
    }
    total += item.size;
  }
  if (total > protocol::kTransferPayloadLimit) return fail(code_failure("selection.total_too_large"));
  if (is_clipboard && !is_text) {
    // A clipboard send that is not text needs exactly one non-directory item of at least one byte.
    // The count is tested first, so front() is never called on an empty list.
    if (items.size() != 1 || items.front().is_directory || total < 1 || total > protocol::kClipboardImageLimit) {
      return fail(code_failure("clipboard.invalid_source"));
    }
  }
  return total;
}

void spawn_send_task(const std::shared_ptr<Engine>& engine, const std::string& transfer_id,
                     const SendRequest& request) {
  std::shared_ptr<SessionRuntime> runtime;
  {
    std::lock_guard guard(engine->runtime.lock);
    // The copied pointer keeps the runtime alive through the spawn below without holding the lock.
    runtime = engine->runtime.runtime;
  }
  if (!runtime) {
    // With no runtime the task never starts, so the failure is reported and native sources are
    // released here instead of at the end of run_send_task.
    engine->events().transfer_failed(transfer_id, TransferFailureReport{"session.not_running", "runtime",
                                                                        "The background session runtime is unavailable.",
                                                                        std::nullopt});
    if (has_native_sources(request)) {
      core::release_native_claims(transfer_id);
      if (!start_thread("pelvane-lease-release", [transfer_id] { release_directory_leases(transfer_id); },
                        engine_spawn_log(engine))) {
        release_directory_leases(transfer_id);  // no thread to spare: release here
      }
      release_retained_sources(*engine, transfer_id);
    }
    return;
  }
  // A strand per task keeps the coroutine's steps from running concurrently, even when several
  // threads serve the executor.
  spawn_task(asio::make_strand(runtime->executor()), "run_send_task", run_send_task(engine, transfer_id, request),
             engine_spawn_log(engine));
}

// Parameters are taken by value because the coroutine outlives the call that spawned it; the
// shared pointer also keeps the engine alive. Returns nullopt on success, otherwise the failure
// that ended the send.
asio::awaitable<std::optional<EngineFailure>> run_send_task(std::shared_ptr<Engine> engine_ref,
                                                            std::string transfer_id, SendRequest request) {
  Engine& engine = *engine_ref;
  const bool native = has_native_sources(request);
  engine.events().transfer_phase(transfer_id, TransferPhase::preparing, std::uint64_t{0}, std::nullopt);
  auto prepared = co_await prepare_sources(engine, transfer_id, request);
  std::optional<TaskFailure> failure;
  std::optional<TransferDetailTracker> tracker;
  if (!prepared) {
    failure = std::move(prepared).error();
  } else {
    tracker = std::move(prepared->tracker);
    // Fixed once, after preparation, so time spent inside attempts counts too. It is checked only
    // after a failed attempt: with a window of 60 s and a retry pause of 2 s, say, a failure at 59
    // s still leads to one more attempt at about 61 s.
    const auto deadline = std::chrono::steady_clock::now() + kForegroundWait;
    for (;;) {
      // Every attempt reuses the same prepared sources and tracker, without a new scan. The input
      // holds pointers to these locals, which outlive the awaited session.
      SendSessionInput input{transfer_id, request.device_id, &prepared->sources, tracker ? &*tracker : nullptr};
      auto attempt = co_await run_send_session(engine, input);
      if (attempt) {
        // Clears the error left by an earlier attempt; otherwise a send that succeeded on retry
        // would be handled as failed.
        failure.reset();
        break;
      }
      failure = TaskFailure{std::move(attempt).error(), std::nullopt};
      const std::string& code = failure->failure.code;
      const bool receiver_away = code == "transport.tls_handshake" || code == "lifecycle.receive_unavailable";
      if (!receiver_away || std::chrono::steady_clock::now() >= deadline) break;
      engine_log(engine, "SEND peer_foreground_wait transfer_id=" + transfer_id + " stage=" +
                             std::string(failure->failure.stage) + " code=" + code);
      // The stored record already reads failed during the pause, and each further failed attempt
      // that leads to a wait marks it again.
      co_await mark_send_record_failed(engine, transfer_id, code);
      engine.events().transfer_phase(transfer_id, TransferPhase::retrying, std::uint64_t{0},
                                     std::string(kWaitingForReceiver));
      if (co_await select_send_wait(engine, transfer_id, kForegroundRetry) == SendWait::cancelled) {
        // Replaces the peer's error, so a cancel during the wait takes the cancellation branch
        // below and no transfer_failed event is sent.
        failure = TaskFailure{engine_failure("connection", kTransferCancelled), std::nullopt};
        break;
      }
    }
  }

  if (!failure) {
    release_retained_sources(engine, transfer_id);
  } else if (failure->failure.code == kTransferCancelled) {
    if (tracker) engine.events().details_ended(transfer_id, &*tracker, engine.clock().now());
    engine_log(engine, "SEND session_cancelled transfer_id=" + transfer_id +
                           " stage=" + std::string(failure->failure.stage));
    std::optional<RetainedSend> staged;
    {
      std::lock_guard guard(engine.retained_sends.lock);
      auto it = engine.retained_sends.sends.find(transfer_id);
      if (it != engine.retained_sends.sends.end() && it->second->staging) {
        staged = *it->second;
        // The entry stays in the map but forgets its folder, so a later scan or release does not
        // act on it again. The copy taken above carries the path to the removal, which runs
        // outside the lock.
        it->second->staging.reset();
      }
    }
    if (staged) remove_package_staging_if_unused(engine, transfer_id, *staged);
  } else {
    if (tracker) engine.events().details_ended(transfer_id, &*tracker, engine.clock().now());
    engine.events().transfer_failed(transfer_id,
                                    TransferFailureReport{failure->failure.code, std::string(failure->failure.stage),
                                                          failure->failure.message, failure->symlinks});
    co_await mark_send_record_failed(engine, transfer_id, failure->failure.code);
    if (native) {
      if (should_wait_for_peer(failure->failure.code)) {
        engine_log(engine, "SEND sources_retained transfer_id=" + transfer_id + " code=" + failure->failure.code);
        // Returning here skips the cleanup below, so claims, leases and the retained entry all
        // survive while the peer is away.
        co_return failure->failure;
      }
      engine_log(engine, "SEND sources_released transfer_id=" + transfer_id + " code=" + failure->failure.code);
    }
  }
  if (native) {
    core::release_native_claims(transfer_id);
    auto release_body = [transfer_id]() -> CodeResult<void> {
      release_directory_leases(transfer_id);
      return {};
    };
    // Awaited, so the leases are gone before the retained entry is dropped. After a success the
    // entry has already been taken, and the release that follows does nothing.
    co_await run_blocking<void>(engine, std::move(release_body));
    release_retained_sources(engine, transfer_id);
  }
  if (failure) co_return failure->failure;
  co_return std::nullopt;
}

}  // namespace pelvane::ffi
