#pragma once
// "apply.log" in the work folder: "<seconds since the epoch> <message>" lines, appended.

#include <filesystem>
#include <string_view>

namespace pelvane::updater::install {

inline constexpr std::string_view kLogName = "apply.log";

class Log {
 public:
  explicit Log(const std::filesystem::path& work) : m_path(work / kLogName) {}

  // Opens the log for appending (created 0666 before the mask; a link there is not followed),
  // writes one line and closes it again, so earlier runs' lines stay in front. A line that
  // cannot be written is dropped.
  void line(std::string_view message) const;

 private:
  std::filesystem::path m_path;
};

}  // namespace pelvane::updater::install
