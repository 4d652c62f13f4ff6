#pragma once
// The owner-only atomic write shared by the identity file and the trust file.

#include <filesystem>

#include "pelvane/base/bytes.hpp"
#include "pelvane/identity/errors.hpp"

namespace pelvane::identity {

// Writes content to path through a temporary file ".tmp" + 6 random letters and digits in
// the same directory (created exclusively, mode 0600, written and synced), renamed to path,
// then syncs the directory. A missing directory is created with mode 0700.
// replace false: never replaces an existing file (identity labels, "commit_identity" when the
// target exists). replace true: replaces the file atomically (trust labels).
// Failures are storage errors naming the step; a failure before the rename leaves no
// temporary file behind.
Result<void, IdentityError> write_private_file(const std::filesystem::path& path, ByteView content,
                                               bool replace);

}  // namespace pelvane::identity
