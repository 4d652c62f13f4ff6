#pragma once
// "apply.log" in the work folder: "<seconds since the epoch> <message>" lines, appended.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelvane::updater::install {

inline constexpr std::string_view kLogName = "apply.log";

// Tests stop a run at a chosen point with PELVANE_UPDATE_PAUSE_BEFORE=<message>: the run stops
// itself (SIGSTOP) right before it writes that line, so everything the line announces is still
// to come and everything before it is done; SIGCONT lets it go on.
inline constexpr const char* kPauseVariable = "PELVANE_UPDATE_PAUSE_BEFORE";

class Log {
 public:
  explicit Log(const std::filesystem::path& work);

  // Opens the log for appending (created 0666 before the mask; a link there is not followed),
  // writes one line and closes it again, so earlier runs' lines stay in front. A line that
  // cannot be written is dropped.
  void line(std::string_view message) const;

 private:
  std::filesystem::path m_path;
  std::string m_pause_before;
};

}  // namespace pelvane::updater::install
