/*
 * Opens a fixed set of folders under the data directory once, then lists and deletes files through
 * the descriptors it keeps. The constructor fills m_folders in the order of kPrivateCacheFolders,
 * the two const methods only read that list, and the destructor closes what was opened. In a
 * removal the canonical parent path picks the folder, while the check and the unlink use the bare
 * file name relative to the held descriptor.
 */
#include "private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelvane/core/destination.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/dashboard/records_cache.hpp"

namespace pelvane::ffi {
namespace fs = std::filesystem;

PrivateFolders::PrivateFolders(const fs::path& data_dir) {
  for (std::string_view name : kPrivateCacheFolders) {
    const auto resolved = collect_cache_files(data_dir, {std::string(name)});
    if (resolved.empty()) continue;
    const int fd = ::open(resolved.front().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that cannot be opened is left out without an error, so later removals inside it
    // answer skipped.
    if (fd < 0) continue;
    // The folder must still be where it was resolved when it was opened.
    if (core::opened_directory_path(fd) != resolved.front()) {
      ::close(fd);
      continue;
    }
    m_folders.push_back({resolved.front(), fd, name.starts_with("received-")});
  }
}

PrivateFolders::~PrivateFolders() {
  for (const auto& folder : m_folders) ::close(folder.fd);
}

PrivateFolders::Removal PrivateFolders::remove_file(const fs::path& path, std::uint64_t* size) const {
  const auto resolved = canonical_child_path(path);
  if (!resolved) return Removal::skipped;
  const fs::path parent = resolved->parent_path();
  const std::string name = resolved->filename().string();
  for (const auto& folder : m_folders) {
    if (folder.canonical != parent) continue;
    struct stat st {};
    if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return Removal::skipped;
    }
    if (::unlinkat(folder.fd, name.c_str(), 0) != 0) return Removal::failed;
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return Removal::removed;
  }
  return Removal::skipped;
}

std::vector<std::string> PrivateFolders::received_entries() const {
  std::vector<std::string> out;
  for (const auto& folder : m_folders) {
    if (!folder.received) continue;
    // closedir also closes the descriptor its stream was built on, so the stream gets a duplicate
    // and folder.fd stays open. The duplicate shares its read position with the original, so
    // without the rewind below a second call would start at the end of the listing and return
    // nothing.
    const int listing = ::dup(folder.fd);
    if (listing < 0) continue;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      continue;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      out.push_back((folder.canonical / name).string());
    }
    ::closedir(dir);
  }
  return out;
}

}  // namespace pelvane::ffi
