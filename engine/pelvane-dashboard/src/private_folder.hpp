#pragma once
// The engine's four private text and clipboard folders, resolved canonically and opened once,
// so that every check and removal works relative to the opened folder: a folder swapped for a
// symbolic link after the check cannot redirect a removal. Private to the dashboard area.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelvane::ffi {

class PrivateFolders {
 public:
  // Resolves and opens the folders of the data directory that are real folders (a symbolic
  // link in place of one is skipped).
  explicit PrivateFolders(const std::filesystem::path& data_dir);
  ~PrivateFolders();
  PrivateFolders(const PrivateFolders&) = delete;
  PrivateFolders& operator=(const PrivateFolders&) = delete;

  enum class Removal { skipped, removed, failed };
  // Removes the path when it is itself a regular file (not a link) whose parent resolves to
  // exactly one of the folders; `size` gets the size read before the removal.
  Removal remove_file(const std::filesystem::path& path, std::uint64_t* size = nullptr) const;
  // The entries of "received-text", then of "received-clipboard", as paths in those folders.
  std::vector<std::string> received_entries() const;

 private:
  struct Folder {
    std::filesystem::path canonical;
    int fd = -1;
    bool received = false;
  };
  std::vector<Folder> m_folders;
};

}  // namespace pelvane::ffi
