#pragma once
// Internals shared by part files, resume opening and destination preparation.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "pelvane/base/result.hpp"
#include "pelvane/core/part_file.hpp"

namespace pelvane::core::detail {

// A folder's new entry is durable only once its parent is synced: every folder the pipeline
// creates is followed by one sync of its parent, before anything inside it is recorded.
// mkdir -p with 0777 before the mask; 0 or the errno.
int create_folder_with_parents(const std::filesystem::path& path);
// Creates `name` in `parent` (0777 before the mask) and syncs `parent`; an existing name is
// left as it is. 0 or the errno.
int make_folder_at(int parent, const std::string& name);
int sync_after_folder_created(int parent);
// Syncs the folder that holds a new part file name; 0 or the errno.
int sync_part_folder(int folder);
int write_all_at(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset);
int read_all_at(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset);
int lstat_at(int folder, const std::string& name, struct stat* st);

// The receive root, opened once without following a link in its place, and where it lies.
// Everything below it is reached through this descriptor, so a root renamed away and replaced
// by a link after the offer is refused (UnsafePath Symlink), never written through.
struct OpenedRoot {
  UniqueFd folder;
  std::filesystem::path canonical;
};
Result<OpenedRoot, FileError> open_receive_root(const std::filesystem::path& root);
// prepare_parent_directories below an opened root (its descriptor is not taken).
Result<HeldDestination, FileError> prepare_parent_in(const OpenedRoot& root, std::string_view relative_path);

// Creates the part file `part_name` (the hidden name when empty) beside the destination,
// below an opened root; an existing file of that name is refused, never replaced.
Result<PartFile, FileError> create_part_in(const OpenedRoot& root, std::string_view relative_path,
                                           std::uint64_t size, bool overwrite, std::string_view part_name);
// A single file name other than the destination's own.
bool valid_part_name(std::string_view part_name, std::string_view destination_name);

// Renames the part file into place inside `folder`; the final name, or the errno of the failure.
Result<std::string, int> persist_part_file(int folder, const std::string& part_name,
                                           const std::string& destination_name, bool overwrite);
Result<void, int> persist_no_clobber(int folder, const std::string& part_name, const std::string& target);
bool numbered_name_retry_allowed(int sys_errno, int folder, const std::string& target);

// "stem (n).ext" (or "stem (n)"), the stem cut on a UTF-8 boundary so that the name stays
// within 240 bytes; empty when no stem byte is left.
std::string numbered_name(std::string_view name, unsigned n);

}  // namespace pelvane::core::detail
