#pragma once
// Engine start-up: one DashboardEngineConfig becomes the running, published engine. Loads or
// creates every persistent piece, settles the previous run's transfers, binds the main listener,
// starts the session runtime, fills the dashboard and starts the background services.
// Runs on a bridge worker thread, which it blocks until the session runtime runs (at most 5 s).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/core/recovery.hpp"
#include "pelvane/storage/repository.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;

inline constexpr std::size_t kMaxConfigDirectoryBytes = 10240;
// Backup names tried for a database moved aside: ".backup-<ms>", then "-1" to "-99".
inline constexpr int kDatabaseBackupSuffixes = 99;

namespace codes {
// A directory of the start-up record is empty, longer than 10240 bytes or holds a NUL.
inline constexpr std::string_view invalid_configuration = "dashboard.invalid_configuration";
// The running engine has no usable listener port to report.
inline constexpr std::string_view listener_unavailable = "dashboard.listener_unavailable";
// Another start-up published its engine first.
inline constexpr std::string_view already_initialized = "dashboard.already_initialized";
// The receive folder could not be created.
inline constexpr std::string_view receive_directory = "dashboard.receive_directory";
// A damaged database could not be moved aside (no free backup name, a failed rename).
inline constexpr std::string_view recovery_failed = "storage.recovery_failed";
// Any bridge function but start-up, before an engine runs.
inline constexpr std::string_view not_initialized = "dashboard.not_initialized";
}  // namespace codes

// Where start-up finds and publishes the process's engine, and the dashboard it reports to (the
// C face keeps both; the caller lets one start-up run at a time).
struct EngineSlot {
  std::shared_ptr<Dashboard> dashboard;
  std::function<std::shared_ptr<Engine>()> current;
  // False when another engine was published first.
  std::function<bool(const std::shared_ptr<Engine>&)> publish;
};

// Body of bridge function 15. A second call answers the running engine's details and ignores
// its configuration. Failure: the code of the step that failed (see codes above, and those of
// identity, name record, TLS, trust store, database, session runtime, discovery).
CodeResult<bridge::DashboardEngineInitialization> initialize_dashboard_engine(const bridge::DashboardEngineConfig& config,
                                                                              const EngineSlot& slot);

// The database with its recovery pass. A corrupt database, one of a newer schema, or one whose
// migration failed for a reason other than a lock, a full disk or an unreadable file is moved
// aside (with its "-wal" and "-shm" files) and a fresh one is created; `recovered_line` then
// says so. Every other failure is returned with its code and the files are left alone.
struct OpenedStorage {
  storage::Repository repository;
  std::vector<core::RecoveryEntry> outcomes;
  std::optional<std::string> recovered_line;
};
CodeResult<OpenedStorage> open_storage_with_recovery(Dashboard& dashboard, const std::filesystem::path& database);

// A stored transfer, as the recovery pass left it, as a dashboard task.
bridge::TransferTask transfer_task_from_record(const core::RecoveryEntry& outcome);

// Gives every stored paired device without a route its saved route and logs
// "PAIR restored count={}"; nothing without stored devices.
void restore_paired_devices(Engine& engine);

}  // namespace pelvane::ffi
