/*
 * Checks the rules for relative paths, the part-file names derived from them, the read buffer
 * size, and the mapping of file errors to codes and log lines. Paths go through a table in which
 * each row gives either the reason for refusal or none. The naming functions refuse invalid paths
 * as well, and an unsafe-path reason can be carried in a file error, which ties the three tests
 * together. No file is opened; I/O errors are made from errno values.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "pelvane/core/file_error.hpp"
#include "pelvane/core/relative_path.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

using R = UnsafePathReason;

// Some inputs break two rules at once, and the expected reason fixes which rule is tested first. A
// path that is absolute and has a backslash counts as absolute, and "con." is an invalid component
// before it is a reserved name.
TEST(RelativePath, RulesInOrder) {
  struct Case {
    std::string name;
    std::string path;
    // No value means that the path must be accepted.
    std::optional<R> reason;
  };
  // 481 bytes in total, which passes because the 240-byte limit applies to each component.
  std::string long_ok = std::string(240, 'a') + "/" + std::string(240, 'b');
  std::string exactly_4096;
  while (exactly_4096.size() + 201 <= 4096) exactly_4096 += std::string(200, 'x') + "/";
  // The loop adds 201 bytes per round and stops after 20 rounds at 4020, so 76 more bytes fill it
  // to 4096. Every component stays under 240 bytes, so adding "z" breaks only the total length.
  exactly_4096 += std::string(4096 - exactly_4096.size(), 'y');
  std::vector<Case> cases = {
      {"single", "a", std::nullopt},
      {"three levels", "a/b/c.txt", std::nullopt},
      {"leading dot", ".hidden", std::nullopt},
      {"console", "CONSOLE", std::nullopt},
      {"com0", "COM0", std::nullopt},
      {"lpt10", "LPT10", std::nullopt},
      {"unicode", "caf\xC3\xA9/\xE6\x96\x87/\xF0\x9F\x98\x80.txt", std::nullopt},
      {"240 bytes", long_ok, std::nullopt},
      {"4096 bytes", exactly_4096, std::nullopt},
      {"empty", "", R::Empty},
      {"4097 bytes", exactly_4096 + "z", R::TooLong},
      {"absolute", "/etc/passwd", R::Absolute},
      {"absolute with backslash", "/a\\b", R::Absolute},
      {"backslash", "a\\b", R::Backslash},
      {"backslash before nul", std::string("a\\b\0c", 5), R::Backslash},
      {"nul", std::string("a\0b", 3), R::Nul},
      {"trailing slash", "a/", R::Traversal},
      {"double slash", "a//b", R::Traversal},
      {"dot", "a/./b", R::Traversal},
      {"dotdot", "../x", R::Traversal},
      {"241 bytes", std::string(241, 'a'), R::InvalidComponent},
      {"trailing dot", "notes.", R::InvalidComponent},
      {"trailing blank", "notes ", R::InvalidComponent},
      {"reserved with trailing dot", "con.", R::InvalidComponent},
      {"colon", "a:b", R::InvalidComponent},
      {"question", "a?", R::InvalidComponent},
      {"pipe", "a|b", R::InvalidComponent},
      {"tab", "a\tb", R::InvalidComponent},
      {"u0085", "a\xC2\x85", R::InvalidComponent},
      {"invalid utf8", "a\xFF", R::InvalidComponent},
      {"con.txt", "con.txt", R::ReservedName},
      {"Con", "Con", R::ReservedName},
      {"aux.tar.gz nested", "dir/aux.tar.gz", R::ReservedName},
      {"lpt9", "lpt9", R::ReservedName},
      {"Com1.log", "Com1.log", R::ReservedName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_relative_path(c.path);
    if (c.reason) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(unsafe_path_reason_name(result.error()), unsafe_path_reason_name(*c.reason));
    } else {
      ASSERT_TRUE(result.ok());
    }
  }
  auto parts = validate_relative_path("a/b/c.txt");
  ASSERT_TRUE(parts.ok());
  // The parts are string views and own no text; the literal passed in outlives them.
  EXPECT_EQ(*parts, (std::vector<std::string_view>{"a", "b", "c.txt"}));
}

TEST(RelativePath, PartNamesAndBufferLength) {
  EXPECT_EQ(*hidden_part_path("photos/a.jpg"), "photos/.a.jpg.part");
  EXPECT_EQ(*part_path("photos/a.jpg"), "photos/a.jpg.part");
  EXPECT_EQ(*hidden_part_path("dir/report"), "dir/.report.part");
  // The dot is added even if the name already begins with one, so .x and x get different part
  // files.
  EXPECT_EQ(*hidden_part_path(".x"), "..x.part");
  EXPECT_FALSE(hidden_part_path("/").has_value());
  EXPECT_FALSE(part_path("a/..").has_value());
  EXPECT_FALSE(hidden_part_path("a/\xFF").has_value());
  // The length is held between 1 and 4,194,304 bytes: an empty file still gets a one-byte buffer,
  // and larger files don't raise it beyond 4 MiB.
  EXPECT_EQ(read_buffer_length(0), 1u);
  EXPECT_EQ(read_buffer_length(4'194'303), 4'194'303u);
  EXPECT_EQ(read_buffer_length(4'194'304), 4'194'304u);
  EXPECT_EQ(read_buffer_length(1ull << 40), 4'194'304u);
}

TEST(FileErrorCodes, KindsAndCodes) {
  EXPECT_EQ(file_error_code(FileError::from_io("x", ENOSPC)), "file.disk_full");
  EXPECT_EQ(file_error_code(FileError::from_io("x", EACCES)), "file.permission_denied");
  EXPECT_EQ(file_error_code(FileError::from_io("x", EPERM)), "file.permission_denied");
  // An exceeded quota keeps a kind name of its own but shares the general I/O code, unlike ENOSPC.
  EXPECT_EQ(file_error_code(FileError::from_io("x", EDQUOT)), "file.io");
  EXPECT_EQ(io_error_kind_name(io_error_kind(EDQUOT)), "QuotaExceeded");
  EXPECT_EQ(io_error_kind_name(io_error_kind(EEXIST)), "AlreadyExists");
  // An errno without a mapping must still give a printable name.
  EXPECT_EQ(io_error_kind_name(io_error_kind(12345)), "Uncategorized");
  EXPECT_EQ(file_error_code(FileError::of(FileError::Kind::ChunkOffsetOffGrid)), "file.invalid_chunk_offset");
  EXPECT_EQ(file_error_code(FileError::of(FileError::Kind::ChunkBeyondWritten)), "file.invalid_chunk_offset");
  EXPECT_EQ(file_error_code(FileError::unsafe(UnsafePathReason::Symlink)), "file.unsafe_path");

  std::vector<std::string> lines;
  LogSink log;
  // Joins key and line with a bar so that one comparison covers both.
  log.throttled = [&](std::string_view key, std::string_view line) {
    lines.push_back(std::string(key) + "|" + std::string(line));
  };
  EXPECT_EQ(log_receive_file_step(log, "commit", FileError::from_io("commit_part_file", EEXIST)), "file.io");
  EXPECT_EQ(log_receive_file_step(log, "part_create", FileError::unsafe(UnsafePathReason::Traversal)),
            "file.unsafe_path");
  ASSERT_EQ(lines.size(), 2u);
  // The key holds only step and code, while the line adds operation, kind and errno. Failures that
  // differ just in errno but map to the same code therefore share a throttling key. EEXIST is 17.
  EXPECT_EQ(lines[0],
            "RECV commit file.io|RECV commit_failed code=file.io operation=commit_part_file kind=AlreadyExists errno=17");
  EXPECT_EQ(lines[1], "RECV part_create file.unsafe_path|RECV part_create_failed code=file.unsafe_path reason=Traversal");
}

}  // namespace
}  // namespace pelvane::core
