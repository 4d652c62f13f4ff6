#pragma once
// The install folder the program runs from, and its bundle-info.

#include <QString>

#include <filesystem>
#include <optional>
#include <string>

namespace pelvane::host {

struct BundleInfo {
  std::string identifier;
  std::string version;  // the build number
  std::optional<std::string> short_version;
  std::string executable;
};

// <bundle>/bundle-info by the installer's rules: a regular file (no link followed), UTF-8, at
// most 64 KiB, "key=value" lines, no key twice, values trimmed; identifier in the bundle
// identifier form, version and executable non-empty without "/" or "..". short_version is
// optional. Nothing when any of that fails.
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle);

// The folder above the running program's bin/ when it holds bundle-info (from /proc/self/exe).
std::optional<std::filesystem::path> runningBundle();

// Where this process finds its files; fixed at start-up.
struct HostPaths {
  std::optional<std::filesystem::path> bundle;   // none: run from outside an install folder
  std::optional<std::filesystem::path> support;  // the application-support folder
};

// <bundle>/libexec/pelvane-update.
std::optional<std::filesystem::path> updateHelper(const HostPaths& paths);

// The version and build the program was built as (outside a bundle).
QString builtVersion();
QString builtBuildNumber();

}  // namespace pelvane::host
