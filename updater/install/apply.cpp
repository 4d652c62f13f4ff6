#include "install/apply.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "install/extract.hpp"
#include "install/log.hpp"
#include "lib/bundle_info.hpp"
#include "lib/files.hpp"
#include "lib/flags.hpp"
#include "platform/seal.hpp"

namespace pelvane::updater::install {

namespace fs = std::filesystem;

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

// Whether the installed version is a decimal number below the update's build.
bool older_than(const std::string& version, std::uint64_t build) {
  if (version.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto value = parse_decimal(version);  // refuses an empty text and overflow
  return value && *value < build;
}

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Extracts the package, finds the one bundle folder in staging and checks its seal against
// the installed bundle's, its version and its executable.
UpdateResult<NewBundle> extract_and_check(const Plan& plan, const fs::path& app, const fs::path& staging,
                                          const Log& log) {
  log.line("extracting");
  if (auto extracted = extract_package(plan.package, staging); !extracted) return fail(extracted.error());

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

// Steps after the old application has exited; the caller logs the outcome.
UpdateResult<void> install(const Plan& plan, const Log& log, Clock& clock) {
  if (plan.platform != TargetPlatform::Linux) return failure(UpdateCode::UnsupportedPlatform);

  std::string app_text = plan.app.native();
  while (app_text.size() > 1 && app_text.ends_with('/')) app_text.pop_back();
  const fs::path app(app_text);
  if (!usable_bundle_path(app)) {
    log.line("app is translocated or not installed; manual install required");
    return failure(UpdateCode::PlatformSignature);
  }
  // A replayed older sealed bundle would reinstall old code.
  auto installed = read_bundle_info(app);
  if (!installed || !older_than(installed->version, plan.build)) return failure(UpdateCode::Version);

  if (!app.has_parent_path() || app.parent_path() == app) return failure(UpdateCode::InvalidManifest);
  const fs::path parent = app.parent_path();
  auto prepared = prepare_staging(parent, plan.build);
  if (!prepared) return fail(prepared.error());
  const fs::path staging = std::move(*prepared);

  auto bundle = extract_and_check(plan, app, staging, log);
  if (!bundle) {
    (void)remove_tree_if_present(staging);
    return fail(bundle.error());
  }

  const fs::path backup = parent / kBackupName;
  if (auto removed = remove_tree_if_present(backup); !removed) return fail(removed.error());
  log.line("swapping bundles");
  // The installed path never vanishes: the new bundle takes its place in one step, and the
  // old one, now in staging, moves to the backup name.
  if (!exchange(bundle->path, app)) return io_failure();
  if (::rename(bundle->path.c_str(), backup.c_str()) != 0) {
    const int moved_errno = errno;
    (void)exchange(bundle->path, app);
    (void)remove_tree_if_present(staging);
    (void)fsync_directory(parent);
    return fail(UpdateError(UpdateCode::Io, moved_errno));
  }
  (void)remove_tree_if_present(staging);
  (void)fsync_directory(parent);

  if (plan.relaunch) {
    log.line("relaunching");
    auto child = spawn(app / "bin" / bundle->executable);
    if (!child || !wait_healthy(*child, plan.health, plan.build, kHealthTimeout, clock)) {
      return roll_back(app, backup, log);
    }
  }
  (void)remove_tree_if_present(backup);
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
  auto result = install(plan, log, clock);
  log.line(result ? std::string("done") : "failed: " + std::string(result.error().code()));
  return result;
}

}  // namespace pelvane::updater::install
