/*
 * Creates directories for the owner's use alone and strips group and other permission bits from
 * existing ones the effective user owns. One entry point handles a single path and reports the
 * first error that stops it. The other walks the folders below a path to a given depth, leaves
 * that path's own mode alone and silently skips what it cannot open.
 */
#include "pelvane/base/private_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace pelvane {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int number) { return {number, std::generic_category()}; }

// Narrows the folders inside the open folder `parent`; takes over `parent`.
void narrow_below(int parent, int depth) {
  DIR* listing = ::fdopendir(parent);
  if (listing == nullptr) {
    ::close(parent);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
    // Opening relative to the listing with O_NOFOLLOW keeps the walk from leaving through a
    // symbolic link; O_DIRECTORY rejects DT_UNKNOWN entries that are not folders.
    const int folder = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    struct stat st {};
    if (::fstat(folder, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      (void)::fchmod(folder, st.st_mode & 07700);
    }
    // The recursive call takes over the descriptor, so it is closed here only when the depth is
    // used up.
    if (depth > 1) narrow_below(folder, depth - 1);
    else ::close(folder);
  }
  ::closedir(listing);
}

}  // namespace

std::error_code ensure_private_directory(const fs::path& directory) {
  if (directory.empty()) return errno_code(ENOENT);
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path at = directory.lexically_normal(); !at.empty(); at = at.parent_path()) {
    if (::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errno_code(errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is tolerated because another process may create the folder first, and because a
    // trailing slash lists the same folder twice, as "a/" and "a".
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno_code(errno);
  }
  if (::stat(directory.c_str(), &st) != 0) return errno_code(errno);
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(directory.c_str(), st.st_mode & 07700) != 0) {
    return errno_code(errno);
  }
  return {};
}

void narrow_private_folders(const fs::path& directory, int depth) {
  if (depth < 1) return;
  const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) narrow_below(folder, depth);
}

}  // namespace pelvane
