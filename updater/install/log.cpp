/*
 * Appends time-stamped lines to a log, reopening the file for each one, so a Log holds no
 * descriptor between calls and a failed write does not reach the caller.
 */
#include "install/log.hpp"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "lib/files.hpp"

namespace pelvane::updater::install {

Log::Log(const std::filesystem::path& work) : m_path(work / kLogName) {
  if (const char* pause = std::getenv(kPauseVariable)) m_pause_before = pause;
}

void Log::line(std::string_view message) const {
  // The whole message must match. The stop comes before the clock is read, so the line carries the
  // time of resuming.
  if (!m_pause_before.empty() && message == m_pause_before) (void)::raise(SIGSTOP);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::string text = std::to_string(seconds < 0 ? 0 : seconds);
  text.append(" ").append(message).append("\n");
  Fd fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) (void)write_all(fd.get(), as_bytes(text));
}

}  // namespace pelvane::updater::install
