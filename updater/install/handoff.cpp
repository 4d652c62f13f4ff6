/*
 * Locates the hand-off file and consumes it so that competing installers do not both act on it.
 * process_environment gathers the inputs, linux_handoff_path turns them into a path without
 * touching the disk, and take_handoff locks, reads and deletes that file before it judges the
 * lines. The lock lasts as long as the Fd in take_handoff.
 */
#include "install/handoff.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "lib/files.hpp"
#include "lib/text.hpp"

namespace pelvane::updater::install {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value becomes nullopt here, so an empty HOME still leads to the account lookup.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

Environment process_environment() {
  Environment out;
  out.support_dir = variable("PELVANE_SUPPORT_DIR");
  out.xdg_data_home = variable("XDG_DATA_HOME");
  out.home = variable("HOME");
  if (!out.home) {
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir && *account->pw_dir) {
      out.home = std::string(account->pw_dir);
    }
  }
  return out;
}

std::optional<fs::path> linux_handoff_path(const Environment& environment) {
  fs::path support;
  if (environment.support_dir && !environment.support_dir->empty()) {
    support = *environment.support_dir;
  } else if (environment.xdg_data_home && fs::path(*environment.xdg_data_home).is_absolute()) {
    // With /data the result is /data/Pelvane/updates/apply/handoff; a relative value such as data
    // is passed over and home is tried next.
    support = fs::path(*environment.xdg_data_home) / "Pelvane";
  } else if (environment.home && !environment.home->empty()) {
    support = fs::path(*environment.home) / ".local/share/Pelvane";
  } else {
    return std::nullopt;
  }
  return support / "updates/apply/handoff";
}

UpdateResult<std::vector<std::string>> take_handoff(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; LOCK_NB makes a second
  // installer fail at once instead of queueing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return io_failure();
  // Another installer took it between our open and our lock.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure();
  // This must follow the lock: the earlier holder unlinks before its descriptor closes, so whoever
  // locks next sees a count of 0.
  if (st.st_nlink == 0) return fail(UpdateError(UpdateCode::Io, ENOENT));

  // The extra byte tells a file of exactly 65536 bytes, which is accepted, from a longer one.
  auto content = read_up_to(fd.get(), kMaxHandoffBytes + 1);
  if (!content) return failure(UpdateCode::InvalidManifest);
  // The size decides before the text is looked at, so a long file cut inside a character
  // is still deleted.
  const bool oversized = content->size() > kMaxHandoffBytes;
  if (!oversized && !valid_utf8(*content)) return failure(UpdateCode::InvalidManifest);
  // Deletion comes before the lines are judged, so a request refused below is not met again on the
  // next start.
  if (::unlink(path.c_str()) != 0) return io_failure();
  if (oversized) return failure(UpdateCode::Limit);

  std::vector<std::string> lines;
  std::string_view rest = *content;
  if (rest.empty()) return failure(UpdateCode::InvalidManifest);
  // Just one final LF is dropped: "apply\n--x\n" gives two lines, and "apply\n\n" gives "apply"
  // and an empty line.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  for (;;) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.front() != "apply") return failure(UpdateCode::InvalidManifest);
  return lines;
}

}  // namespace pelvane::updater::install
