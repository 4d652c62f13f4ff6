/*
 * Derives the install folder from the path of the running executable, and the update helper's path
 * from that folder; version and build number are compiled in.
 */
#include "bundle.hpp"

#include <sys/stat.h>

#include <pelvane/platform/bundle_info.hpp>

namespace pelvane::host {

namespace fs = std::filesystem;

std::optional<fs::path> runningBundle() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.is_absolute()) return std::nullopt;
  const fs::path bin = exe.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  fs::path bundle = bin.parent_path();
  // Only the entry's existence counts; lstat does not follow a link, so even a dangling one is
  // accepted.
  struct stat st {};
  if (::lstat((bundle / platform::kBundleInfoName).c_str(), &st) != 0) return std::nullopt;
  return bundle;
}

std::optional<fs::path> updateHelper(const HostPaths& paths) {
  if (!paths.bundle) return std::nullopt;
  return *paths.bundle / "libexec/pelvane-update";
}

QString builtVersion() { return QStringLiteral(PELVANE_HOST_VERSION); }
QString builtBuildNumber() { return QStringLiteral(PELVANE_HOST_BUILD_NUMBER); }

}  // namespace pelvane::host
