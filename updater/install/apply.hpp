#pragma once
// "apply": installs the bundle inside an update package in place of the installed bundle once
// the running application has quit, keeps the old bundle as a backup until the new build
// reports its health, and puts the old bundle back when it does not.
//
// Beside the installed bundle <parent>/<app>:
//   .pelvane-update.lock     locked (flock) for the whole run, removed at its end
//   .pelvane-update-<build>  staging (0700) the package is extracted into
//   .pelvane-backup          the previous bundle after the swap; holds .pelvane-confirmed once
//                            the new build is in for good
//   .pelvane-failed          a new bundle that did not start, during a rollback
// Each run first puts right what an earlier one left: staging and failed folders go, and a
// backup without the record, older than the installed bundle, is put back in its place.
// The work folder holds "apply.log" and is locked (flock) for the whole run.

#include <chrono>
#include <string_view>

#include "install/plan.hpp"
#include "install/process.hpp"

namespace pelvane::updater::install {

inline constexpr std::chrono::milliseconds kExitTimeout{60000};
inline constexpr std::chrono::milliseconds kHealthTimeout{120000};
inline constexpr std::string_view kStagingPrefix = ".pelvane-update-";
inline constexpr std::string_view kBackupName = ".pelvane-backup";
inline constexpr std::string_view kFailedName = ".pelvane-failed";
inline constexpr std::string_view kLockName = ".pelvane-update.lock";
inline constexpr std::string_view kConfirmedName = ".pelvane-confirmed";

// Removes a staging folder left by an earlier run (a link found there is removed, never
// followed) and creates <parent>/.pelvane-update-<build> again, owner-only, so that no one
// else can change the checked tree before the swap.
UpdateResult<std::filesystem::path> prepare_staging(const std::filesystem::path& parent, std::uint64_t build);

// Runs the whole sequence; returns nothing on success (the caller prints the result line).
// Busy when the application did not exit within 60 s or another run holds the work folder or
// the installed bundle;
// UnsupportedPlatform unless the platform is linux; PlatformSignature for an unusable bundle
// path or a refused seal; Version for a build not above the installed one, a new bundle of
// another version, or a rollback; InvalidManifest, Digest and Io as their causes.
UpdateResult<void> apply(const Plan& plan, Clock& clock);

}  // namespace pelvane::updater::install
