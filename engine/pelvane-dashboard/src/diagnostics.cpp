/*
 * Keeps a copy of the dashboard log on disk and brings the tail of the previous run back into the
 * dashboard at start. Callers push lines into a bounded queue and never wait for the disk; one
 * thread takes them in batches and writes them through a buffer, moving a full file aside. The old
 * tail must be read before that thread starts, because new lines go to the same file. On stop the
 * queue is unpublished and closed, and the thread ends once it has drained it.
 */
#include "pelvane/dashboard/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "pelvane/base/thread_name.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/context/text.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/log.hpp"
#include "file_io.hpp"
#include "pelvane/context/text_walk.hpp"

namespace pelvane::ffi {
namespace {

void run_diagnostics_writer(const std::filesystem::path& directory, DiagnosticsQueue& queue) {
  set_thread_name("pelvane-diagnostic-log");
  DiagnosticsWriter writer(directory);
  for (;;) {
    std::vector<std::string> batch = queue.wait_and_take_all();
    // An empty batch comes only from a closed queue with nothing left, so lines accepted before
    // the close are written first.
    if (batch.empty()) return;  // closed
    for (const auto& line : batch) writer.write_line(line);
    // Flushed before the next wait, so an idle program does not leave lines sitting in the buffer.
    writer.flush();
  }
}

std::uint64_t file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// Invalid UTF-8 becomes U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto decoded = detail::decode_char(bytes, at);
    if (decoded.valid) out.append(bytes.substr(at, decoded.length));
    else detail::append_char(out, 0xFFFD);
    // Invalid input moves on by the decoder's length too; the loop ends only because that length
    // is at least 1.
    at += decoded.length;
  }
  return out;
}

}  // namespace

// Never waits for room: a full or closed queue refuses the line and it is lost to the file.
bool DiagnosticsQueue::try_push(std::string line) {
  bool wake = false;
  {
    std::lock_guard guard(m_lock);
    if (m_closed || m_lines.size() >= m_capacity) return false;
    // The consumer takes everything at once, so only the first line into an empty queue needs a
    // wake. Three pushes before the writer runs give one notification and one batch of three.
    wake = m_lines.empty();
    m_lines.push_back(std::move(line));
  }
  if (wake) m_wake.notify_one();
  return true;
}

std::vector<std::string> DiagnosticsQueue::wait_and_take_all() {
  std::unique_lock guard(m_lock);
  m_wake.wait(guard, [&] { return m_closed || !m_lines.empty(); });
  std::vector<std::string> taken(std::make_move_iterator(m_lines.begin()), std::make_move_iterator(m_lines.end()));
  m_lines.clear();
  return taken;
}

void DiagnosticsQueue::close() {
  {
    std::lock_guard guard(m_lock);
    // Set under the lock, so the consumer cannot test its wait condition, miss the flag and then
    // sleep through the notification.
    m_closed = true;
  }
  m_wake.notify_all();
}

DiagnosticsWriter::DiagnosticsWriter(std::filesystem::path directory, std::uint64_t limit)
    : m_directory(std::move(directory)), m_limit(limit) {
  m_buffer.reserve(kDiagnosticsBufferBytes);
  reopen();
}

DiagnosticsWriter::~DiagnosticsWriter() { close_file(); }

void DiagnosticsWriter::close_file() {
  if (m_fd < 0) return;
  flush();
  ::close(m_fd);
  m_fd = -1;
}

// Opens the current log for appending and takes its length as the starting size, so bytes from
// earlier runs count toward the limit. If the open fails, which O_NOFOLLOW also causes when the
// name is a symbolic link, m_fd is negative and write_line drops lines.
void DiagnosticsWriter::reopen() {
  const auto path = m_directory / kDiagnosticsFileName;
  // Peer ids and addresses with their times: owner-only, also a log an older start left wider.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  // Flushes what is buffered to the old descriptor, so it must come before m_fd is replaced and
  // the buffer cleared.
  close_file();
  m_fd = fd;
  m_buffer.clear();
  m_size = file_length(path);
}

void DiagnosticsWriter::flush() {
  if (m_fd < 0 || m_buffer.empty()) return;
  detail::write_all(m_fd, m_buffer);  // a failed write loses the batch
  m_buffer.clear();
}

// Adds bytes to the buffer and writes it out first when they would not fit. With 10 bytes of room
// and a 12-byte piece, the old contents go to the file and the piece starts an empty buffer.
bool DiagnosticsWriter::put(std::string_view bytes) {
  if (m_buffer.size() + bytes.size() > kDiagnosticsBufferBytes) {
    const bool flushed = detail::write_all(m_fd, m_buffer);
    m_buffer.clear();
    if (!flushed) return false;
  }
  // A piece larger than the whole buffer goes straight to the file. Order is kept, since the step
  // above has just emptied the buffer.
  if (bytes.size() > kDiagnosticsBufferBytes) return detail::write_all(m_fd, bytes);
  m_buffer.append(bytes);
  return true;
}

void DiagnosticsWriter::write_line(std::string_view line) {
  // The added 1 is the newline. With a limit of 100 and a size of 90, a 9-byte line fits exactly
  // and a 10-byte line moves the file aside. An empty file takes a line of any length, as moving
  // it aside would gain no room.
  if (m_size != 0 && m_size + line.size() + 1 > m_limit) {
    close_file();
    std::error_code ignored;
    // Replaces the older file, so at most two are kept. If the rename fails, the same file is
    // reopened with its full length and the next line tries again.
    std::filesystem::rename(m_directory / kDiagnosticsFileName, m_directory / kPreviousDiagnosticsFileName, ignored);
    reopen();
  }
  if (m_fd < 0) return;
  if (!put(line)) return;
  if (!put("\n")) return;
  // Counts bytes still in the buffer, so the limit holds without asking the file system for each
  // line.
  m_size += line.size() + 1;
}

// Returns up to max_lines non-empty lines from the end of a file, oldest first. A file that cannot
// be opened or read gives an empty list.
std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t max_lines) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  const std::uint64_t length = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  const std::uint64_t window = std::min<std::uint64_t>(length, kDiagnosticsFileLimit);
  std::string bytes(window, '\0');
  std::size_t got = 0;
  bool failed = ::lseek(fd, static_cast<off_t>(length - window), SEEK_SET) < 0;
  while (!failed && got < window) {
    const ssize_t n = ::read(fd, bytes.data() + got, window - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    // A read of zero means the file ended before the expected length; what was read so far is
    // kept.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return {};
  bytes.resize(got);

  const std::string text = decode_lossy(bytes);
  // These are views into `text`, which must stay alive and unchanged until the tail is copied out
  // below.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = terminated ? end + 1 : end;
  }
  // The window of a longer file may begin in the middle of a line, so its first piece is dropped.
  // This comes before the empty lines are erased, or a whole line could be dropped in its place.
  if (length > kDiagnosticsFileLimit && !lines.empty()) lines.erase(lines.begin());
  std::erase_if(lines, [](std::string_view line) { return line.empty(); });
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::vector<std::string> tail;
  tail.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) tail.push_back(blank_and_cut(lines[i], kLogLineChars));
  return tail;
}

std::vector<std::string> start_diagnostics_log(Dashboard& dashboard, const std::filesystem::path& data_directory) {
  auto& diagnostics = dashboard.diagnostics();
  std::lock_guard guard(diagnostics.start_lock);
  // The flag stays set after a failed start and after a stop, so later calls do nothing and return
  // no lines.
  if (diagnostics.started) return {};
  diagnostics.started = true;

  std::vector<std::string> lines = read_log_tail(data_directory / kDiagnosticsFileName, kDiagnosticsTailLines);
  if (lines.size() < kDiagnosticsTailLines) {
    // The older file fills only the gap and its lines go in front. For a tail of 100 with 30 lines
    // in the current file, up to 70 come from here.
    auto older = read_log_tail(data_directory / kPreviousDiagnosticsFileName, kDiagnosticsTailLines - lines.size());
    older.insert(older.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines = std::move(older);
  }

  // The writer keeps the queue until the dashboard closes it and the last lines are written.
  auto queue = std::make_shared<DiagnosticsQueue>(kDiagnosticsQueueLines);
  // This thread writes the log file: its own failure goes to stderr, not back into the log it drains.
  const bool started = start_thread(
      "pelvane-diagnostic-log", [directory = data_directory, queue] { run_diagnostics_writer(directory, *queue); },
      log_to_stderr);
  if (!started) return lines;  // no writer: lines stay in memory only
  diagnostics.owned = queue;
  // Published after `owned` holds the queue. The release store pairs with the acquire load in
  // enqueue_diagnostics_line, so a thread that sees the pointer sees a fully built queue.
  diagnostics.queue.store(queue.get(), std::memory_order_release);
  return lines;
}

void stop_diagnostics_log(Dashboard& dashboard) {
  auto& diagnostics = dashboard.diagnostics();
  std::lock_guard guard(diagnostics.start_lock);
  diagnostics.queue.store(nullptr, std::memory_order_release);
  // `owned` is kept, so a thread that loaded the pointer just before the stop still has a live
  // queue; its push is refused once the queue is closed.
  if (diagnostics.owned) diagnostics.owned->close();
}

void enqueue_diagnostics_line(Dashboard& dashboard, std::string_view line) {
  DiagnosticsQueue* queue = dashboard.diagnostics().queue.load(std::memory_order_acquire);
  if (queue == nullptr) return;
  try {
    queue->try_push(std::string(line));
  } catch (...) {
    // Out of memory: the file copy is lost, as with a full queue.
  }
}

void replay_previous_run(Dashboard& dashboard, const std::vector<std::string>& previous) {
  auto guard = lock_dashboard_state(dashboard);
  DashboardState& state = *guard;
  const std::size_t current = state.log_lines.size();
  // Two marker lines must fit beside the current ones; when they cannot, nothing is replayed.
  if (!previous.empty() && current + 2 <= kDashboardLogLines) {
    // With a cap of 10 and 3 current lines, room is 5: the newest 5 old lines, 2 markers and the 3
    // current lines make 10.
    const std::size_t room = kDashboardLogLines - 2 - current;
    const std::size_t kept = std::min(previous.size(), room);
    std::deque<std::string> rebuilt;
    rebuilt.push_back("PREVIOUS_RUN begin lines=" + std::to_string(kept));
    rebuilt.insert(rebuilt.end(), previous.end() - static_cast<std::ptrdiff_t>(kept), previous.end());
    rebuilt.push_back("PREVIOUS_RUN end");
    rebuilt.insert(rebuilt.end(), std::make_move_iterator(state.log_lines.begin()),
                   std::make_move_iterator(state.log_lines.end()));
    state.log_lines = std::move(rebuilt);
  }
  raise_revision(state);
}

void start_diagnostics_and_replay(Dashboard& dashboard, const std::filesystem::path& data_directory) {
  // The argument is evaluated first, so the files are read before replay_previous_run takes the
  // state lock.
  replay_previous_run(dashboard, start_diagnostics_log(dashboard, data_directory));
}

}  // namespace pelvane::ffi
