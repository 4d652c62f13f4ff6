#pragma once
// Shared by the fuzz targets: a property failure aborts, so libFuzzer reports it as a crash
// with its input; a scratch folder per process for the targets that read files.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pelvane/base/bytes.hpp"

namespace pelvane::fuzz {

[[noreturn]] inline void violated(const char* property) {
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) violated(property);
}

// A folder of its own under the system's temporary folder, removed when the process exits.
const std::filesystem::path& scratch_folder();

// Replaces `path` with `data`, mode `mode`.
void write_file(const std::filesystem::path& path, ByteView data, unsigned mode);

// Removes everything inside `folder`, keeping the folder.
void empty_folder(const std::filesystem::path& folder);

// A version-1 PKCS#8 Ed25519 document whose seed is first_seed_byte, first_seed_byte + 1, ...:
// a fixed identity for the seeds and the targets that sign.
Bytes ed25519_v1_document(std::uint8_t first_seed_byte);

}  // namespace pelvane::fuzz
