/*
 * Brings the dashboard engine up from a configuration and reports its device id, display name and
 * port. The order is fixed: identity, name, trust and the transfer database are loaded first, then
 * an engine is filled from them, a listener is bound, the session runtime starts and the engine is
 * published in the slot. The shown state and the background services follow after that. What the
 * recovery pass found about the last run's transfers feeds both the engine's tables and the rows
 * shown to the user. A call that finds a published engine returns that engine's details.
 */
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/receive/answers.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/relay/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "pelvane/base/hex.hpp"
#include "pelvane/base/io_error_kind.hpp"
#include "pelvane/base/private_directory.hpp"
#include "pelvane/bridge/content.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/core/package_staging.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_name.hpp"
#include "pelvane/dashboard/device_settings.hpp"
#include "pelvane/dashboard/diagnostics.hpp"
#include "pelvane/dashboard/discovery_thread.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/probe_loops.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/runtime.hpp"

namespace pelvane::ffi {
namespace {

namespace fs = std::filesystem;
using core::RecoveryDisposition;

CodeFailure identity_failure(const identity::IdentityError& error) { return code_failure(error.code(), error.detail()); }

CodeFailure storage_failure(const storage::StorageError& error) {
  return code_failure(error.code(), error.describe());
}

// A NUL inside the text would end the path early once it reaches a C interface, so such a text is
// refused as a whole. A text of exactly kMaxConfigDirectoryBytes still passes.
bool valid_directory_text(const std::string& text) {
  return !text.empty() && text.size() <= kMaxConfigDirectoryBytes && text.find('\0') == std::string::npos;
}

// Whether anything (even a dangling link) is at the path.
bool path_exists(const fs::path& path) {
  // symlink_status looks at the link itself and not at its target, which is why a dangling link
  // counts. When the status cannot be read for another reason the answer is false, as for a
  // missing path.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Only damage that a fresh database cures moves the old one aside. A lock, a full disk or an
// unreadable file would come back with the fresh one, and moving it would lose the history.
bool damage_cured_by_fresh_database(const storage::StorageError& error) {
  using storage::FailureCause;
  switch (error.kind) {
    case storage::StorageErrorKind::corrupt_database:
    case storage::StorageErrorKind::unsupported_schema:
      return true;
    // A failed migration moves the file aside unless its cause is one of these three. A cause
    // added to FailureCause later counts as curable until it is listed here.
    case storage::StorageErrorKind::migration_failed: {
      const auto cause = error.cause();
      return cause != FailureCause::lock && cause != FailureCause::full_disk && cause != FailureCause::unreadable;
    }
    // An unlisted kind leaves the file where it is, so a new kind of error cannot set a database
    // aside by accident.
    default:
      return false;
  }
}

// Opens the database and runs the recovery pass. The storage error is kept so that the caller
// can decide whether to move the file aside.
struct OpenFailure {
  CodeFailure failure;
  // Stays false unless the error shows that a fresh database would help;
  // open_storage_with_recovery reads it before it touches a file.
  bool move_aside = false;
};
Result<OpenedStorage, OpenFailure> open_and_recover(Dashboard& dashboard, const fs::path& database) {
  auto repository = storage::open_repository(database.string());
  if (!repository) {
    return fail(OpenFailure{storage_failure(repository.error()), damage_cured_by_fresh_database(repository.error())});
  }
  auto report = core::recover_transfers(*repository, dashboard_log_sink(dashboard));
  if (!report) {
    // The recovery pass hands back a bare code and not a StorageError, so this test is narrower
    // than the one after a failed open: only the corrupt_database code lets the file be moved.
    const bool corrupt = report.error() == storage::codes::corrupt_database;
    return fail(OpenFailure{code_failure(report.error(), "recovery pass"), corrupt});
  }
  return OpenedStorage{std::move(repository).value(), std::move(report->entries), std::nullopt};
}

// The first free backup name: ".backup-<ms>", then ".backup-<ms>-1" to "-99".
std::optional<fs::path> backup_name(const fs::path& database) {
  const std::string base = database.string() + ".backup-" + std::to_string(log_wall_clock_ms());
  // Both ends count: n = 0 tries the plain name and n = 3 tries "<base>-3". The clock is read once
  // above, so all candidates share one base.
  for (int n = 0; n <= kDatabaseBackupSuffixes; ++n) {
    fs::path candidate = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (!path_exists(candidate)) return candidate;
  }
  // With every name taken the caller gives up before renaming, and the old database stays in
  // place.
  return std::nullopt;
}

// A waiting transfer shows as retrying, which together with paused is what choose_control lets the
// user resume. Failed shares the final return with any value outside the enum.
bridge::TransferTaskStatus status_of(RecoveryDisposition disposition) {
  switch (disposition) {
    case RecoveryDisposition::WaitingForPeer: return bridge::TransferTaskStatus::retrying;
    case RecoveryDisposition::Paused: return bridge::TransferTaskStatus::paused;
    case RecoveryDisposition::Completed: return bridge::TransferTaskStatus::completed;
    case RecoveryDisposition::Cancelled: return bridge::TransferTaskStatus::cancelled;
    case RecoveryDisposition::Failed: break;
  }
  return bridge::TransferTaskStatus::failed;
}

// A completed transfer has nothing left to run: it is held like a cancelled one.
TransferControlState control_of(RecoveryDisposition disposition) {
  // The control state is separate from the status shown: status_of shows a completed transfer as
  // completed while it is held as Cancelled here, and a failed one is Dormant.
  switch (disposition) {
    case RecoveryDisposition::WaitingForPeer: return TransferControlState::Running;
    case RecoveryDisposition::Paused: return TransferControlState::Paused;
    case RecoveryDisposition::Completed:
    case RecoveryDisposition::Cancelled: return TransferControlState::Cancelled;
    case RecoveryDisposition::Failed: break;
  }
  return TransferControlState::Dormant;
}

// The data directory is owner-only, also when an older start or another part of the
// application made it wider; errors are left to the steps that need the directory.
void create_private_directory(const fs::path& directory) { (void)ensure_private_directory(directory); }

// Creates the receive folder with its parents; logs and fails on an error.
CodeResult<void> prepare_receive_directory(Dashboard& dashboard, const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  // is_directory writes its own error into ec, so ec is tested again after the call: a failed look
  // keeps its real error, and only a clear "no" becomes not_a_directory.
  if (!ec && !fs::is_directory(directory, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) return {};
  // Only the generic and system categories carry errno numbers on POSIX. A code from another
  // category is logged as errno=0 and not as a misleading number.
  const int number = ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
  engine_log(dashboard, "STARTUP receive_directory_failed code=dashboard.receive_directory kind=" +
                            std::string(io_error_kind_name(io_error_kind(number))) +
                            " errno=" + std::to_string(number));
  return fail(code_failure(codes::receive_directory, ec.message()));
}

// Registers the previous run's transfers in the engine's tables and logs those with a code.
void register_recovered_transfers(Engine& engine, const std::vector<core::RecoveryEntry>& outcomes) {
  // Each table has its own lock, taken in its own block and released before the next, so two are
  // never held together and no lock order has to be kept. transfer_control is keyed by the label,
  // stored_transfers and restorable by the stored transfer id.
  for (const auto& outcome : outcomes) {
    const std::string id = core::recovered_session_label(outcome.transfer.transfer_id);
    if (outcome.code) {
      engine_log(engine, "RECOVERY task=" + id + " disposition=" +
                             std::string(core::recovery_disposition_name(outcome.disposition)) + " code=" + *outcome.code);
    }
    {
      std::lock_guard guard(engine.stored_transfers.lock);
      engine.stored_transfers.ids[outcome.transfer.transfer_id] = id;
    }
    {
      std::lock_guard guard(engine.transfer_control.lock);
      engine.transfer_control.states[id] = control_of(outcome.disposition);
    }
    // Completed and cancelled transfers have nothing to take up again. A paused send, for example,
    // enters restorable below, while a paused receive gets only its label and control state. When
    // the user cancels a stored send, control_transfer claims its entry through
    // take_restorable_transfer.
    const bool resumable = outcome.disposition == RecoveryDisposition::WaitingForPeer ||
                           outcome.disposition == RecoveryDisposition::Paused ||
                           outcome.disposition == RecoveryDisposition::Failed;
    if (outcome.transfer.direction == storage::TransferDirection::send && resumable) {
      std::lock_guard guard(engine.restorable.lock);
      engine.restorable.transfers[outcome.transfer.transfer_id] = outcome;
    }
  }
}

// The published engine's details (a start-up that already ran).
CodeResult<bridge::DashboardEngineInitialization> existing_engine_details(Engine& engine) {
  // initialize_dashboard_engine stores the port before it publishes the engine, so 0 means there
  // is no listener to report. The name is asked for anew and not read from the stored
  // initialization.
  const std::uint16_t port = engine.listener.port.load();
  if (port == 0) return fail(code_failure(codes::listener_unavailable));
  return bridge::DashboardEngineInitialization{dashboard_parts(engine).initialization.device_id, current_display_name(engine), port};
}

}  // namespace

// Tries at most twice. The first failure is final unless it allows the move and there is a file to
// move; the second is final in any case, so one start makes at most one backup. When the second
// attempt fails, its error is returned and not the first one.
CodeResult<OpenedStorage> open_storage_with_recovery(Dashboard& dashboard, const fs::path& database) {
  auto first = open_and_recover(dashboard, database);
  if (first) return std::move(first).value();
  if (!first.error().move_aside || !path_exists(database)) return fail(std::move(first.error().failure));

  const std::string reason = first.error().failure.code;
  const auto backup = backup_name(database);
  if (!backup) return fail(code_failure(codes::recovery_failed, "no free backup name"));
  std::error_code ec;
  fs::rename(database, *backup, ec);
  // SQLite keeps recent writes in the -wal file and the index to them in -shm. Both take the
  // backup's name plus their suffix, so that they still belong to the moved database; left behind,
  // they would sit beside the fresh one under its name.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = database.string() + suffix;
    // ec carries over from one rename to the next: after the first failure the remaining files are
    // not touched, and the check below returns before a fresh database is created.
    if (!ec && path_exists(companion)) fs::rename(companion, backup->string() + suffix, ec);
  }
  if (ec) return fail(code_failure(codes::recovery_failed, ec.message()));

  auto fresh = open_and_recover(dashboard, database);
  if (!fresh) return fail(std::move(fresh.error().failure));
  // The line travels with the result because it is logged later: initialize_dashboard_engine
  // appends it after its ENGINE ready line.
  fresh->recovered_line = "STORAGE recovered reason=" + reason + " action=preserved_old_database_and_created_fresh";
  return std::move(fresh).value();
}

bridge::TransferTask transfer_task_from_record(const core::RecoveryEntry& outcome) {
  const auto& row = outcome.transfer;
  bridge::TransferTask task;
  // register_recovered_transfers uses the same label as its control key, so a command given with
  // this row's id meets the matching control state.
  task.transfer_id = core::recovered_session_label(row.transfer_id);
  task.peer_name = row.peer_device_name;
  task.peer_id = to_hex(ByteView(row.peer_device_id.data(), row.peer_device_id.size()));
  task.path = outcome.summary.first_top_level_name;
  task.item_count = outcome.summary.top_level_count;
  task.skipped_count = row.skipped_count;
  task.is_text = row.is_text;
  task.is_clipboard = row.is_clipboard;
  using bridge::SendContentType;
  // A stored send type wins if bridge::send_content_type can map it. Otherwise the flags decide,
  // clipboard before text: a row with both flags becomes clipboard, and one with neither becomes
  // files.
  const auto stored = row.send_type ? bridge::send_content_type(*row.send_type) : std::nullopt;
  const auto kind = stored ? *stored
                    : row.is_clipboard ? SendContentType::clipboard
                    : row.is_text      ? SendContentType::text
                                       : SendContentType::files;
  task.content_kind = bridge::content_kind_byte(kind);
  task.text_preview = row.text_preview;
  task.direction = row.direction == storage::TransferDirection::send ? bridge::TransferDirection::send
                                                                     : bridge::TransferDirection::receive;
  task.status = status_of(outcome.disposition);
  task.total_bytes = row.total_bytes;
  // Both counters start from the verified bytes; whatever was moved beyond them is left out of the
  // progress shown.
  task.transferred_bytes = task.reported_bytes = row.verified_bytes;
  task.elapsed_ms = row.elapsed_millis;
  // Only bytes that crossed the network count; a row stored before they were kept has its verified bytes.
  task.average_bytes_per_second = average_rate(row.moved_bytes.value_or(row.verified_bytes), row.elapsed_millis);
  if (outcome.code) {
    task.error_code = *outcome.code;
    task.error_stage = "startup_reconciliation";
    task.error_message = "Startup recovery stopped safely. Stable engine code: " + *outcome.code + ".";
  }
  return task;
}

void restore_paired_devices(Engine& engine) {
  const auto saved = load_paired_devices(engine);
  if (saved.empty()) return;
  // A device that already has a route keeps it; the devices are listed once the pairing probe
  // reaches them.
  for (const auto& device : saved) {
    if (!engine.routes.get(device.id)) engine.routes.set(device.id, device.route);
  }
  engine_log(engine, "PAIR restored count=" + std::to_string(saved.size()));
}

CodeResult<bridge::DashboardEngineInitialization> initialize_dashboard_engine(
    const bridge::DashboardEngineConfig& config, const EngineSlot& slot) {
  // Checked before the configuration is looked at, so a repeated call gets the running engine's
  // details even if its own configuration would be refused.
  if (auto running = slot.current()) return existing_engine_details(*running);
  Dashboard& dashboard = *slot.dashboard;
  if (!valid_directory_text(config.support_directory) || !valid_directory_text(config.receive_directory)) {
    return fail(code_failure(codes::invalid_configuration));
  }
  const fs::path data_dir = config.support_directory;
  // The diagnostics file opens once, so its folder must exist before the identity step would
  // create it; a failure here is the identity step's to report.
  create_private_directory(data_dir);
  start_diagnostics_and_replay(dashboard, data_dir);

  // Every return between here and slot.publish leaves the slot without this engine, so a later
  // call does not find a half-filled one.
  auto device = identity::load_or_create_identity(data_dir / identity::kIdentityFileName);
  if (!device) return fail(identity_failure(device.error()));
  auto name = load_device_name(data_dir, config.default_display_name);
  if (!name) return fail(std::move(name).error());
  auto tls = identity::create_tls_identity();
  if (!tls) return fail(identity_failure(tls.error()));
  auto trust = identity::read_trust_store(data_dir / identity::kTrustFileName);
  if (!trust) return fail(identity_failure(trust.error()));
  auto storage = open_storage_with_recovery(dashboard, data_dir / storage::kDatabaseFileName);
  if (!storage) return fail(std::move(storage).error());
  // Has to run while storage still holds the repository, which moves into the engine further down.
  // The callback tells the cleaner which sources stored transfers still use. A failed query is
  // passed on as an error, because an empty list would read as nothing in use.
  core::clean_package_staging(
      data_dir,
      [&](std::string_view text) -> Result<std::vector<std::string>, std::string> {
        auto found = storage->repository.sources_in_use(text);
        if (!found) return fail(std::string(found.error().code()));
        std::vector<std::string> out;
        for (const auto& locator : *found) out.emplace_back(locator.begin(), locator.end());
        return out;
      },
      dashboard_log_sink(dashboard));
  auto rules = storage->repository.list_auto_receive_rules();
  if (!rules) return fail(storage_failure(rules.error()));
  const fs::path receive_dir = config.receive_directory;
  if (auto prepared = prepare_receive_directory(dashboard, receive_dir); !prepared)
    return fail(std::move(prepared).error());

  EngineIdentity identity{std::move(device).value(), std::move(tls).value(), data_dir};
  identity.force_relay = config.reserved_flag;
  auto engine = make_dashboard_engine(std::move(identity), slot.dashboard);
  dashboard_parts(*engine).receive_dir = receive_dir;
  set_configured_receive_directory(*engine, receive_dir);
  dashboard_parts(*engine).discovery.host_discovery.store(config.host_discovery);
  engine->name.display_name = *name;
  engine->trust.store = std::move(trust).value();
  dashboard_parts(*engine).rules.auto_receive = std::move(rules).value();
  register_recovered_transfers(*engine, storage->outcomes);
  // Taken out of storage because both are needed near the end, when the dashboard rows and log
  // lines are written.
  const auto outcomes = std::move(storage->outcomes);
  const auto recovered_line = std::move(storage->recovered_line);
  // The repository moves only now, after the staging cleanup and the rule list have used it; from
  // here on it is reached through the engine.
  engine->storage.repository.emplace(std::move(storage->repository));
  // Receives that a cancel ended in an earlier run may have left their part files behind.
  remove_cancelled_receive_part_files(*engine, outcomes);

  const auto relay_port = load_relay_listener_config(*engine);
  // relay_port is what the saved configuration asks for. The steps below report and show
  // binding->port, the port that was really bound.
  auto binding = bind_main_listener(*engine, relay_port);
  if (!binding) return fail(std::move(binding).error());
  const auto peer_id = local_peer_id(*engine);
  dashboard_parts(*engine).initialization = {discovery::device_id_to_hex(peer_id), *name, binding->port};
  auto server_config = identity::build_server_tls_config(engine->identity().tls);
  // Nothing else has been given the descriptor yet, so this return has to close it by hand.
  if (!server_config) {
    ::close(binding->fd);
    return fail(identity_failure(server_config.error()));
  }
  engine->listener.port = binding->port;
  auto started = start_session_runtime(
      engine, transport::TlsConfig::from_ssl_ctx(server_config->native_handle()), binding->fd);
  if (!started) return fail(std::move(started).error());
  // The state below is written only after the slot has taken this engine, so it cannot describe
  // one that was turned away.
  if (!slot.publish(engine)) return fail(code_failure(codes::already_initialized));

  {
    // The fields change under one hold of the lock and the revision is raised once at the end, so
    // a reader that takes the lock never meets the new port with the old transfer list.
    // append_log_line is handed the state that is already locked.
    auto state = lock_dashboard_state(dashboard);
    state->receive_directory = config.receive_directory;
    state->local_display_name = *name;
    state->local_device_id = dashboard_parts(*engine).initialization.device_id;
    state->listener_port = state->relay.port = binding->port;
    state->auto_receive_rules = shown_auto_receive_rules(dashboard_parts(*engine).rules.auto_receive);
    state->transfers = collect_recovery_rows(outcomes);
    append_log_line(dashboard, *state,
                    "ENGINE ready local_id=" + dashboard_parts(*engine).initialization.device_id + " listener_port=" +
                        std::to_string(binding->port) + " port_reused=" + (binding->port_reused ? "true" : "false"));
    if (recovered_line) append_log_line(dashboard, *state, *recovered_line);
    raise_revision(*state);
  }

  // Blocks are synced before saved routes come back and before the relay services, the pairing
  // probe and discovery start.
  if (auto blocked = sync_blocked_devices(*engine); !blocked) return fail(std::move(blocked).error());
  restore_paired_devices(*engine);
  start_relay_services(engine, binding->port, binding->fixed_port_conflict);
  start_pairing_probe_timer(engine);
  // With host_discovery set no discovery thread is started here; the flag was also stored in the
  // engine's discovery part above.
  if (!config.host_discovery) {
    if (auto discovery = start_discovery_thread(engine, peer_id); !discovery) return fail(std::move(discovery).error());
  }
  return dashboard_parts(*engine).initialization;
}

}  // namespace pelvane::ffi
