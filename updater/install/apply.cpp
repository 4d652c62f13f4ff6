#include "install/apply.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <pelvane/platform/bundle_info.hpp>

#include "install/extract.hpp"
#include "install/log.hpp"
#include "lib/files.hpp"
#include "lib/flags.hpp"
#include "platform/seal.hpp"

namespace pelvane::updater::install {

namespace fs = std::filesystem;
using pelvane::platform::kBundleInfoName;
using pelvane::platform::read_bundle_info;

namespace {

struct NewBundle {
  fs::path path;           // inside staging
  std::string executable;  // its bin/<executable>, read before the swap
};

// A folder holding bundle-info, not translocated and not on a mounted volume.
bool usable_bundle_path(const fs::path& app) {
  const std::string& text = app.native();
  if (text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/")) return false;
  return is_folder(app) && is_regular_file_entry(app / kBundleInfoName);
}

std::optional<std::uint64_t> decimal_version(const std::string& version) {
  if (version.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return parse_decimal(version);  // refuses an empty text and overflow
}

// Whether the installed version is a decimal number below the update's build.
bool older_than(const std::string& version, std::uint64_t build) {
  const auto value = decimal_version(version);
  return value && *value < build;
}

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool staging_name(std::string_view name) {
  return name.starts_with(kStagingPrefix) && name.size() > kStagingPrefix.size() &&
         name.find_first_not_of("0123456789", kStagingPrefix.size()) == std::string_view::npos;
}

// The lock file beside the installed bundle, held for a whole run: staging, backup and failed
// folders are shared by every run on that bundle, whatever its work folder. It is removed on
// the way out; a run that opened it just before then finds the name gone or taken by another
// file and opens again.
class BundleLock {
 public:
  static UpdateResult<BundleLock> take(const fs::path& parent) {
    const fs::path path = parent / kLockName;
    for (int attempt = 0; attempt < 64; ++attempt) {
      Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return io_failure();
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return failure(UpdateCode::Busy);
        return io_failure();
      }
      struct stat held {};
      struct stat named {};
      if (::fstat(fd.get(), &held) != 0) return io_failure();
      if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        return BundleLock(path, std::move(fd));
      }
    }
    return failure(UpdateCode::Busy);
  }
  BundleLock(BundleLock&&) noexcept = default;
  BundleLock& operator=(BundleLock&&) = delete;
  ~BundleLock() {
    if (m_fd) ::unlink(m_path.c_str());
  }

 private:
  BundleLock(fs::path path, Fd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}
  fs::path m_path;
  Fd m_fd;
};

// Whether the backup is an older bundle than the installed one (so the installed one is a new
// build) and holds no record that the new build is in for good. A backup newer than the
// installed bundle is a new build that never got in, or one already taken out again.
bool unconfirmed_backup(const fs::path& backup, const fs::path& app) {
  struct stat st {};
  if (::lstat((backup / kConfirmedName).c_str(), &st) == 0 || errno != ENOENT) return false;
  const auto old_info = read_bundle_info(backup);
  const auto new_info = read_bundle_info(app);
  if (!old_info || !new_info) return false;
  const auto old_version = decimal_version(old_info->version);
  const auto new_version = decimal_version(new_info->version);
  return old_version && new_version && *old_version < *new_version;
}

// Puts right what an earlier run left when it ended early: staging folders of any build and a
// failed bundle go; a backup goes too, after it has been put back in place of a new build that
// never confirmed its health.
UpdateResult<void> recover(const fs::path& app, const fs::path& parent, const Log& log) {
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (!folder || !list_folder(folder.get(), names)) return io_failure();
  for (const std::string& name : names) {
    if (!staging_name(name)) continue;
    if (auto removed = remove_tree_if_present(parent / name); !removed) return fail(removed.error());
  }
  if (auto removed = remove_tree_if_present(parent / kFailedName); !removed) return fail(removed.error());

  const fs::path backup = parent / kBackupName;
  if (is_folder(backup) && unconfirmed_backup(backup, app)) {
    log.line("new build of an earlier run never confirmed its health; rolling back");
    if (!exchange(app, backup)) return io_failure();
    if (auto synced = fsync_directory(parent); !synced) return fail(synced.error());
  }
  // Whatever is left under the backup name is never put back now.
  return remove_tree_if_present(backup, kConfirmedName);
}

// Extracts the package, forces it to disk, finds the one bundle folder in staging and checks
// its seal against the installed bundle's, its version and its executable.
UpdateResult<NewBundle> extract_and_check(const Plan& plan, const fs::path& app, const fs::path& staging,
                                          const Log& log) {
  log.line("extracting");
  if (auto extracted = extract_package(plan.package, staging); !extracted) return fail(extracted.error());
  // One pass for every file and folder written: a power cut after the swap must not find the
  // new bundle's files empty.
  if (auto synced = sync_file_system(staging); !synced) return fail(synced.error());

  Fd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> names;
  if (!folder || !list_folder(folder.get(), names)) return io_failure();
  if (names.size() != 1 || !is_folder(staging / names.front())) return failure(UpdateCode::InvalidManifest);
  NewBundle bundle{staging / names.front(), {}};

  log.line("verifying signature");
  if (auto sealed = platform::verify_platform_signature(bundle.path, app); !sealed)
    return fail(sealed.error());
  auto info = read_bundle_info(bundle.path);
  if (!info) return failure(UpdateCode::InvalidManifest);
  if (info->version != std::to_string(plan.build)) return failure(UpdateCode::Version);
  bundle.executable = info->executable;
  return bundle;
}

// Moves the checked bundle in: first to the backup name, then exchanged with the installed
// bundle, so the installed path never vanishes and every state in between is one the next
// run tells apart (a backup newer than the installed bundle never got in). The swap is on disk
// before anything is removed.
UpdateResult<void> swap_in(const fs::path& bundle, const fs::path& staging, const fs::path& app,
                           const fs::path& backup) {
  const fs::path parent = app.parent_path();
  if (::renameat2(AT_FDCWD, bundle.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) != 0) {
    const int moved_errno = errno;
    (void)remove_tree_if_present(staging);
    return fail(UpdateError(UpdateCode::Io, moved_errno));
  }
  (void)::rmdir(staging.c_str());
  if (!fsync_directory(parent) || !exchange(backup, app)) {
    const int swap_errno = errno;
    (void)remove_tree_if_present(backup);
    return fail(UpdateError(UpdateCode::Io, swap_errno));
  }
  if (!fsync_directory(parent)) {
    const int sync_errno = errno;
    if (exchange(backup, app)) (void)remove_tree_if_present(backup);
    return fail(UpdateError(UpdateCode::Io, sync_errno));
  }
  return {};
}

// Records in the backup that the new build is in for good, on disk, before the backup goes.
bool record_confirmation(const fs::path& backup) {
  Fd folder(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  Fd record(::openat(folder.get(), std::string(kConfirmedName).c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return record && ::fsync(record.get()) == 0 && record.close() == 0 && ::fsync(folder.get()) == 0;
}

// Removes the backup once the new build is in. The record goes last, so a removal cut short
// leaves a backup that is never put back.
void commit(const fs::path& parent, const fs::path& backup) {
  if (record_confirmation(backup)) {
    (void)remove_tree_if_present(backup, kConfirmedName);
    return;
  }
  // Unrecorded, the backup must not stay under its name, where the next run would put it back.
  const fs::path failed = parent / kFailedName;
  (void)remove_tree_if_present(failed);
  if (::rename(backup.c_str(), failed.c_str()) != 0) return;
  (void)fsync_directory(parent);
  (void)remove_tree_if_present(failed);
}

// Puts the old bundle back in place of a new build that did not start, and starts it.
UpdateResult<void> roll_back(const fs::path& app, const fs::path& backup, const Log& log) {
  log.line("new build did not start; rolling back");
  const fs::path failed = app.parent_path() / kFailedName;
  (void)remove_tree_if_present(failed);
  if (!exchange(app, backup)) return io_failure();
  const bool moved = ::rename(backup.c_str(), failed.c_str()) == 0;
  const int moved_errno = errno;
  (void)fsync_directory(app.parent_path());
  if (!moved) return fail(UpdateError(UpdateCode::Io, moved_errno));
  (void)remove_tree_if_present(failed);
  if (auto info = read_bundle_info(app)) (void)spawn(app / "bin" / info->executable);
  return failure(UpdateCode::Version);
}

// Steps after the old application has exited. The bundle lock taken here is handed to the
// caller through held, so that it is still held when the caller logs the outcome: a run holds
// its lock from before its first check to its last log line.
UpdateResult<void> install(const Plan& plan, const Log& log, Clock& clock, std::optional<BundleLock>& held) {
  if (plan.platform != TargetPlatform::Linux) return failure(UpdateCode::UnsupportedPlatform);

  std::string app_text = plan.app.native();
  while (app_text.size() > 1 && app_text.ends_with('/')) app_text.pop_back();
  const fs::path app(app_text);
  if (!usable_bundle_path(app)) {
    log.line("app is translocated or not installed; manual install required");
    return failure(UpdateCode::PlatformSignature);
  }
  if (!app.has_parent_path() || app.parent_path() == app) return failure(UpdateCode::InvalidManifest);
  const fs::path parent = app.parent_path();
  auto lock = BundleLock::take(parent);
  if (!lock) return fail(lock.error());
  held.emplace(std::move(*lock));
  if (auto recovered = recover(app, parent, log); !recovered) return fail(recovered.error());

  // A replayed older sealed bundle would reinstall old code.
  auto installed = read_bundle_info(app);
  if (!installed || !older_than(installed->version, plan.build)) return failure(UpdateCode::Version);

  auto prepared = prepare_staging(parent, plan.build);
  if (!prepared) return fail(prepared.error());
  const fs::path staging = std::move(*prepared);

  auto bundle = extract_and_check(plan, app, staging, log);
  if (!bundle) {
    (void)remove_tree_if_present(staging);
    return fail(bundle.error());
  }

  const fs::path backup = parent / kBackupName;
  log.line("swapping bundles");
  // Checked once more right before the swap: the tree that goes in is the tree that was sealed.
  if (auto sealed = platform::verify_platform_signature(bundle->path, app); !sealed) {
    (void)remove_tree_if_present(staging);
    return fail(sealed.error());
  }
  if (auto swapped = swap_in(bundle->path, staging, app, backup); !swapped) return fail(swapped.error());

  if (plan.relaunch) {
    log.line("relaunching");
    auto child = spawn(app / "bin" / bundle->executable);
    if (!child || !wait_healthy(*child, plan.health, plan.build, kHealthTimeout, clock)) {
      return roll_back(app, backup, log);
    }
  }
  commit(parent, backup);
  return {};
}

}  // namespace

UpdateResult<fs::path> prepare_staging(const fs::path& parent, std::uint64_t build) {
  const fs::path staging = parent / (std::string(kStagingPrefix) + std::to_string(build));
  if (auto removed = remove_tree_if_present(staging); !removed) return fail(removed.error());
  if (::mkdir(staging.c_str(), 0700) != 0) return io_failure();
  return staging;
}

UpdateResult<void> apply(const Plan& plan, Clock& clock) {
  std::error_code ec;
  fs::create_directories(plan.work, ec);
  if (ec) return fail(UpdateError(UpdateCode::Io, ec.value()));
  // One installer per work folder: two would share staging and the swap.
  Fd lock(::open(plan.work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) return io_failure();
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return failure(UpdateCode::Busy);
    return io_failure();
  }

  const Log log(plan.work);
  log.line("start build=" + std::to_string(plan.build) + " relaunch=" + (plan.relaunch ? "true" : "false"));
  if (!wait_for_exit(plan.wait_pid, kExitTimeout, clock)) {
    log.line("application did not exit; nothing changed");
    return failure(UpdateCode::Busy);
  }
  std::optional<BundleLock> bundle_lock;
  auto result = install(plan, log, clock, bundle_lock);
  log.line(result ? std::string("done") : "failed: " + std::string(result.error().code()));
  return result;
}

}  // namespace pelvane::updater::install
