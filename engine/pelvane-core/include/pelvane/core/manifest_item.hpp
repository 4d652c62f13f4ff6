#pragma once
// A manifest source and one manifest entry as the sender offers and streams it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pelvane/base/bytes.hpp"

namespace pelvane::core {

using FileId = std::array<std::uint8_t, 16>;

// Where a manifest entry's bytes come from.
struct ManifestSource {
  enum class Kind : std::uint8_t {
    Path,           // a plain path, kept as its bytes
    NativeFile,     // "native-fd:v1:" locator
    NativeDirFile,  // "native-dir-file:v1:" locator
    Scoped,         // "content://" or "ios-scoped:v1:" reference
  };
  Kind kind = Kind::Path;
  std::string text;

  static ManifestSource path(std::string p) { return {Kind::Path, std::move(p)}; }
  // Classifies a locator text by its prefix; anything else is a plain path.
  static ManifestSource from_locator(std::string text);
  bool operator==(const ManifestSource&) const = default;
};

struct ManifestItem {
  std::optional<ManifestSource> source;  // absent for folders
  std::string relative_path;
  std::uint64_t size = 0;
  FileId file_id{};
  std::int64_t modified_ms = 0;
  std::optional<Digest> content_hash;  // absent for folders
  bool is_directory = false;
};

// Eight zero bytes, then the 1-based position as a big-endian 64-bit number.
FileId manifest_file_id(std::uint64_t position);

}  // namespace pelvane::core
