#pragma once
// Small file-system helpers of the installer: an owned descriptor, bounded reads, removal
// that never follows a link, and a new file moved into place without replacing anything.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/update_error.hpp"
#include "pelvane/base/bytes.hpp"

namespace pelvane::updater {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  // Closes now and reports close()'s own result (a late write error shows here).
  int close();

 private:
  int m_fd;
};

// Reads until the end of the file or until max bytes are in; a read error is Io.
UpdateResult<std::string> read_up_to(int fd, std::size_t max);

// Opens path read-only (following links) and reads at most max bytes; Io on failure.
UpdateResult<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t max);

UpdateResult<void> write_all(int fd, ByteView bytes);

// The names in the folder open at dir, without "." and ".."; false when it cannot be read.
bool list_folder(int dir, std::vector<std::string>& names);

// Whether lstat finds a folder, or a regular file, at path (a link is neither).
bool is_folder(const std::filesystem::path& path);
bool is_regular_file_entry(const std::filesystem::path& path);

// Opens a folder, forces it to disk and closes it; Io on failure.
UpdateResult<void> fsync_directory(const std::filesystem::path& folder);

// Forces the whole file system that holds folder to disk; Io on failure.
UpdateResult<void> sync_file_system(const std::filesystem::path& folder);

// Removes the entry at path, a folder with everything in it. A link is removed itself, never
// followed; nothing there is success; any other failure is Io. However deep the tree, at most
// two folders are open at a time. With last, the folder's own entry of that name goes only
// after everything else in it, so a tree cut short by a crash still holds it.
UpdateResult<void> remove_tree_if_present(const std::filesystem::path& path, std::string_view last = {});

// Writes bytes to a new owner-only temporary file beside output (".tmp" and 6 random letters
// and digits), forces it to disk and moves it to output without replacing an existing file,
// then forces the folder to disk. Io on any failure; the temporary file never stays behind.
UpdateResult<void> write_new_file(const std::filesystem::path& output, ByteView bytes);

}  // namespace pelvane::updater
