/*
 * Resolves the support folder and the hand-off path below it from environment values. The
 * overloads without arguments read the process afresh on each call, then delegate to those taking
 * a PathEnvironment, whose result depends on that argument alone.
 */
#include "pelvane/platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pelvane::platform {

namespace fs = std::filesystem;

namespace {

// An empty variable reads as unset, so HOME="" still leads to the account lookup.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

PathEnvironment process_path_environment() {
  PathEnvironment out;
  out.support_dir = variable("PELVANE_SUPPORT_DIR");
  out.xdg_data_home = variable("XDG_DATA_HOME");
  out.home = variable("HOME");
  if (!out.home) {
    // getpwuid_r: the UI may ask from a worker thread.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, hence the fallback size.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with found null means no such user. pw_dir points into buffer, so it is copied
    // out before buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
      out.home = std::string(found->pw_dir);
    }
  }
  return out;
}

std::optional<fs::path> support_directory(const PathEnvironment& environment) {
  if (set(environment.support_dir)) return fs::path(*environment.support_dir);
  // A relative value such as "data" falls through to home, while support_dir is taken even when
  // relative.
  if (set(environment.xdg_data_home) && fs::path(*environment.xdg_data_home).is_absolute()) {
    return fs::path(*environment.xdg_data_home) / "Pelvane";
  }
  if (set(environment.home)) return fs::path(*environment.home) / ".local/share/Pelvane";
  return std::nullopt;
}

std::optional<fs::path> support_directory() { return support_directory(process_path_environment()); }

fs::path update_handoff_path(const fs::path& support) { return support / "updates/apply/handoff"; }

std::optional<fs::path> update_handoff_path(const PathEnvironment& environment) {
  auto support = support_directory(environment);
  if (!support) return std::nullopt;
  return update_handoff_path(*support);
}

std::optional<fs::path> update_handoff_path() { return update_handoff_path(process_path_environment()); }

}  // namespace pelvane::platform
