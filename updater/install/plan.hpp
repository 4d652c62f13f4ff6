#pragma once
// The parsed "apply" request.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/update_error.hpp"

namespace pelvane::updater::install {

enum class TargetPlatform : std::uint8_t { Macos = 0, Windows = 1, Linux = 2 };

// Removes a flag (name without "--") and returns its value, or nothing when it is absent.
using FlagLookup = std::function<std::optional<std::string>(std::string_view)>;

struct Plan {
  std::filesystem::path package;  // the update package, a ZIP holding one bundle folder
  std::filesystem::path app;      // the installed bundle to replace
  std::filesystem::path health;   // the health file; its name is always "health"
  std::filesystem::path work;     // the installer's work folder (its log, its lock)
  std::uint64_t build = 0;        // the update's build number, at least 1
  std::uint32_t wait_pid = 0;     // the running application, at least 1
  bool relaunch = false;          // start the new build and wait for its health
  TargetPlatform platform = TargetPlatform::Linux;

  // Reads --package, --app, --health, --work (absolute paths), --platform ("macos", "windows",
  // "linux"; else UnsupportedPlatform), --wait-pid, --build (decimal, at least 1), --relaunch
  // ("true" or "false") in this order; the first missing or refused flag is the result
  // (InvalidManifest unless said otherwise). Then the health file's name must be "health".
  static UpdateResult<Plan> from_flags(const FlagLookup& lookup);
};

}  // namespace pelvane::updater::install
