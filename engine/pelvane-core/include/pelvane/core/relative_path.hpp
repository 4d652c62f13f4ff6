#pragma once
// Relative paths inside a transfer, part-file names and read-buffer sizing. Pure functions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/base/utf8.hpp"

namespace pelvane::core {

// Files of a transfer move on this grid: chunks, checkpoints and resume ranges.
inline constexpr std::uint64_t kChunkSize = 4'194'304;
inline constexpr std::size_t kMaxRelativePathBytes = 4096;
inline constexpr std::size_t kMaxComponentBytes = 240;

enum class UnsafePathReason : std::uint8_t {
  Empty = 0,
  TooLong = 1,
  Absolute = 2,
  Traversal = 3,
  Backslash = 4,
  Nul = 5,
  InvalidComponent = 6,
  ReservedName = 7,
  Symlink = 8,
  OutsideRoot = 9,
};

// The reason's name as failure log lines print it ("Traversal").
std::string_view unsafe_path_reason_name(UnsafePathReason reason);

// The components of a valid relative path (slices of `path`), or the first rule it breaks.
Result<std::vector<std::string_view>, UnsafePathReason> validate_relative_path(std::string_view path);

// "dir/.name.part" for "dir/name"; nothing without a final component or for a non-UTF-8 one.
std::optional<std::filesystem::path> hidden_part_path(const std::filesystem::path& destination);
// "dir/name.part" (older form, only recognised); same rules.
std::optional<std::filesystem::path> part_path(const std::filesystem::path& destination);

// Buffer length for reading a source of `size` bytes: 1 for empty, else min(size, 4 MiB).
std::uint64_t read_buffer_length(std::uint64_t size);

// True when `text` is well-formed UTF-8.
using pelvane::is_valid_utf8;

}  // namespace pelvane::core
