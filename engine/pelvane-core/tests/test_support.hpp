/*
 * Writes and reads whole files for the tests and makes repeatable test content. Text and byte
 * writers share one path, so both create missing folders and replace old content.
 */
#pragma once
// Temporary folders and small file helpers for the pipeline tests.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pelvane/testing/temp_dir.hpp"

#include "pelvane/base/bytes.hpp"

namespace pelvane::core::test {

namespace fs = std::filesystem;

using pelvane::test_support::TempDir;

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that can't be opened reads as an empty string.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic pseudo-random bytes.
inline Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 1) {
  Bytes out(size);
  // The +1 gives seed 0 a nonzero start; from zero, the shifts and xors below would produce zeros
  // forever.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
  write_file(path, as_text(bytes));
}

}  // namespace pelvane::core::test
