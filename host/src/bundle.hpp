#pragma once
// The install folder the program runs from.

#include <QString>

#include <filesystem>
#include <optional>
#include <string>

namespace pelvane::host {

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
