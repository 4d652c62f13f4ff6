#pragma once
// Folders the application keeps for itself (its data folder, its cache folder and the folders
// inside them) are owner-only, whichever part of the application comes first to create them.

#include <filesystem>
#include <system_error>

namespace pelvane {

// Creates `directory` and any missing parents with mode 0700 (as the XDG base directories want
// for folders that did not exist), then takes group and other bits off `directory` itself when
// the calling user owns it. Existing parents are left as they are. Fails with the errno of the
// step that failed, or not_a_directory when something else has the name. Any thread.
std::error_code ensure_private_directory(const std::filesystem::path& directory);

// Takes group and other bits off the calling user's folders below `directory`, at most
// `depth` levels down, without following symbolic links: folders an older start left wider.
// Folders that cannot be opened are skipped. Any thread.
void narrow_private_folders(const std::filesystem::path& directory, int depth = 4);

}  // namespace pelvane
