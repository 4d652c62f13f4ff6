#pragma once
// The diagnostics files: every engine log line is appended to "diagnostics.log" in the data
// directory by the writer thread "pelvane-diagnostic-log", which rotates it to
// "diagnostics.1.log" before it would grow past 1 MiB. Producers never wait for the disk: lines
// pass through a queue of 512, and a line that finds it full is dropped. At start-up the last
// 400 lines of the earlier runs are read back and placed in the in-memory log.
// Nothing here is reported or logged.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::ffi {

class Dashboard;

inline constexpr std::string_view kDiagnosticsFileName = "diagnostics.log";
inline constexpr std::string_view kPreviousDiagnosticsFileName = "diagnostics.1.log";
inline constexpr std::size_t kDiagnosticsQueueLines = 512;
inline constexpr std::uint64_t kDiagnosticsFileLimit = 1'048'576;
inline constexpr std::size_t kDiagnosticsTailLines = 400;
inline constexpr std::size_t kDiagnosticsBufferBytes = 8192;

// Once per dashboard, before any other start-up step: reads the earlier runs' tail (at most 400
// lines, oldest first, as stored) and starts the dashboard's writer. A second call returns
// nothing and starts nothing. Never fails.
std::vector<std::string> start_diagnostics_log(Dashboard& dashboard, const std::filesystem::path& data_directory);
// Closes the writer's queue: it writes what is queued and ends. Lines after it are not written.
void stop_diagnostics_log(Dashboard& dashboard);

// Copies the line into the dashboard writer's queue without blocking. Does nothing before the
// writer has started; drops the line when 512 are pending. Any thread, any locks held.
void enqueue_diagnostics_line(Dashboard& dashboard, std::string_view line);

// The last `max_lines` non-empty lines of the file's last 1 MiB, oldest first: invalid UTF-8
// becomes U+FFFD, control characters blanks, each line at most 8192 characters. A window that
// starts inside the file drops its first (partial) line. Missing or unreadable: empty.
std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t max_lines);

// Start-up's use of the tail: starts the diagnostics file and places the earlier runs' lines in
// front of the in-memory log between "PREVIOUS_RUN begin lines={}" and "PREVIOUS_RUN end",
// keeping as many of the newest as leave room for the markers in the 1024 lines. Raises the
// revision; notifies nobody (start-up publishes later).
void start_diagnostics_and_replay(Dashboard& dashboard, const std::filesystem::path& data_directory);
// The replay step alone.
void replay_previous_run(Dashboard& dashboard, const std::vector<std::string>& previous);

// The bounded queue between producers and the writer.
class DiagnosticsQueue {
 public:
  explicit DiagnosticsQueue(std::size_t capacity) : m_capacity(capacity) {}
  // False when full or closed; never waits.
  bool try_push(std::string line);
  // Waits for lines and takes every one queued; empty once closed and drained.
  std::vector<std::string> wait_and_take_all();
  void close();

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::string> m_lines;
  std::size_t m_capacity;
  bool m_closed = false;
};

// The writer thread's file: appends lines through an 8 KiB buffer and rotates past the limit.
class DiagnosticsWriter {
 public:
  explicit DiagnosticsWriter(std::filesystem::path directory, std::uint64_t limit = kDiagnosticsFileLimit);
  ~DiagnosticsWriter();
  DiagnosticsWriter(const DiagnosticsWriter&) = delete;
  DiagnosticsWriter& operator=(const DiagnosticsWriter&) = delete;

  // Rotates first when a non-empty file would pass the limit; then the line and a line feed.
  void write_line(std::string_view line);
  // Writes the buffer out (errors ignored).
  void flush();
  std::uint64_t size() const { return m_size; }
  bool has_file() const { return m_fd >= 0; }

 private:
  void reopen();
  void close_file();
  bool put(std::string_view bytes);

  std::filesystem::path m_directory;
  int m_fd = -1;
  std::string m_buffer;
  std::uint64_t m_size = 0;
  std::uint64_t m_limit;
};

}  // namespace pelvane::ffi
