#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/blake3_pieces.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/base/private_directory.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/base/thread_name.hpp"
#include "pelvane/base/utf8.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane {
namespace {

TEST(Blake3, PublishedVectors) {
  EXPECT_EQ(to_hex(blake3(as_bytes(""))), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3(as_bytes("abc"))), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalMatchesOneShotAcrossChunkBoundaries) {
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  Blake3Hasher hasher;
  hasher.update(ByteView(data).first(1023));
  Blake3Hasher fork = hasher;
  hasher.update(ByteView(data).subspan(1023));
  EXPECT_EQ(hasher.finalize(), blake3(data));
  fork.update(ByteView(data).subspan(1023));
  EXPECT_EQ(fork.finalize(), blake3(data));
}

// Every shape of the tree above and below a piece: a last piece of one byte, of a partial or a
// whole chunk, of a power of two of chunks and of a whole piece, after one to five full pieces.
TEST(Blake3, PiecesHashedApartGiveTheWholeInputsDigest) {
  constexpr std::size_t kiB = 1024;
  Bytes data(5 * kBlake3PieceBytes + kBlake3PieceBytes);
  std::uint32_t state = 7;
  for (auto& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  for (std::size_t pieces : {1, 2, 3, 5}) {
    for (std::size_t last : {std::size_t{1}, std::size_t{63}, kiB, kiB + 1, 2 * kiB, 3 * kiB + 7, 64 * kiB,
                             kBlake3PieceBytes - 1, kBlake3PieceBytes}) {
      const ByteView input = ByteView(data).first(pieces * kBlake3PieceBytes + last);
      std::vector<Blake3PieceValue> values;
      // Hashed back to front: the order of the pieces' hashing does not matter.
      for (std::size_t i = pieces; i-- > 0;) {
        values.insert(values.begin(), blake3_piece_value(input.subspan(i * kBlake3PieceBytes, kBlake3PieceBytes), i));
      }
      EXPECT_EQ(blake3_from_pieces(values, input.subspan(pieces * kBlake3PieceBytes)), blake3(input))
          << pieces << " pieces and " << last << " bytes";
    }
  }
  // Without full pieces the last piece is the whole input, whatever its length.
  for (std::size_t length : {std::size_t{0}, std::size_t{5}, 3 * kiB}) {
    EXPECT_EQ(blake3_from_pieces({}, ByteView(data).first(length)), blake3(ByteView(data).first(length)));
  }
}

TEST(Hex, RoundTripAndRefusals) {
  Bytes bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00abff");
  EXPECT_EQ(parse_hex("00abff"), bytes);
  EXPECT_FALSE(parse_hex("00ABff"));  // upper case is refused
  EXPECT_FALSE(parse_hex("0ab"));     // odd length
  EXPECT_FALSE(parse_hex("zz"));
  EXPECT_FALSE((parse_hex_array<2>("00abff")));
  EXPECT_TRUE((parse_hex_array<3>("00abff")));
}

TEST(Utf8, StrictFormsAndErrorOffsets) {
  struct Case {
    std::string_view text;
    std::size_t error_offset;  // the size when valid
  };
  const Case cases[] = {
      {"", 0},
      {"plain ascii, longer than one word", 33},
      {"gr\xc3\xbc\xc3\x9f", 6},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", 7},      // euro sign, emoji
      {"\xf4\x8f\xbf\xbf", 4},                     // U+10FFFF
      {"abc\xc0\x80", 3},                           // overlong NUL
      {"\xe0\x9f\xbf", 0},                          // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0},                      // overlong four-byte form
      {"ok\xed\xa0\x80", 2},                        // surrogate
      {"\xf4\x90\x80\x80", 0},                      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},                      // no such lead byte
      {"12345678\x80", 8},                          // lone continuation after a word of ASCII
      {"x\xe2\x82", 1},                             // cut short
      {"\xc3\x28", 0},                              // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error_offset(as_bytes(c.text)), c.error_offset) << to_hex(as_bytes(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.error_offset == c.text.size()) << to_hex(as_bytes(c.text));
  }
}

TEST(Result, ValueAndFailure) {
  Result<int, std::string> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int, std::string> bad = fail(std::string("nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "nope");
  Result<void, std::string> done;
  EXPECT_TRUE(done);
  Result<void, std::string> refused = fail(std::string("x"));
  EXPECT_FALSE(refused);
}

TEST(ThreadName, KernelFormFitsFifteenBytes) {
  EXPECT_EQ(kernel_thread_name("pelvane-session"), "pelvane-session");
  EXPECT_EQ(kernel_thread_name("pelvane-refresh-verify"), "pv-refresh-veri");
  EXPECT_LE(kernel_thread_name("pelvane-manual-probe-now").size(), 15u);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Under the usual umask 022: what is created or found is owner-only, parents that were there
// keep their modes.
TEST(PrivateDirectory, CreatedAndNarrowedOwnerOnly) {
  const mode_t saved = ::umask(022);
  pelvane::test_support::TempDir dir;
  const auto root = dir.path();
  ::chmod(root.c_str(), 0755);

  const auto fresh = root / "share" / "Pelvane" / "updates";
  EXPECT_FALSE(ensure_private_directory(fresh));
  for (const auto& path : {root / "share", root / "share" / "Pelvane", fresh}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(mode_of(path), 0700u);
  }
  EXPECT_EQ(mode_of(root), 0755u) << "a parent that was there";

  const auto wide = root / "wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0777), 0);
  ::chmod(wide.c_str(), 0775);
  EXPECT_FALSE(ensure_private_directory(wide));
  EXPECT_EQ(mode_of(wide), 0700u);
  EXPECT_FALSE(ensure_private_directory(wide)) << "again";
  EXPECT_EQ(mode_of(wide), 0700u);

  const auto file = root / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(ensure_private_directory(file), std::make_error_code(std::errc::not_a_directory));
  EXPECT_TRUE(ensure_private_directory(file / "below"));
  EXPECT_TRUE(ensure_private_directory({}));
  ::umask(saved);
}

// Folders an older start left wider, below the data folder: narrowed down to the depth asked,
// without following a link out of it.
TEST(PrivateDirectory, FoldersBelowNarrowedWithoutFollowingLinks) {
  pelvane::test_support::TempDir dir;
  const auto data = dir.path() / "data";
  const auto outside = dir.path() / "outside";
  for (const auto& path : {data, data / "updates", data / "updates" / "apply", data / "a" / "b" / "c" / "d" / "e",
                           outside}) {
    std::filesystem::create_directories(path);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    ::chmod(entry.path().c_str(), 0755);
  }
  std::ofstream(data / "updates" / "file") << "x";
  ::chmod((data / "updates" / "file").c_str(), 0644);
  std::filesystem::create_directory_symlink(outside, data / "link");

  narrow_private_folders(data);
  struct Row {
    std::filesystem::path path;
    mode_t mode;
  };
  for (const Row& row : std::vector<Row>{{data, 0755},
                                         {data / "updates", 0700},
                                         {data / "updates" / "apply", 0700},
                                         {data / "a" / "b" / "c" / "d", 0700},
                                         {data / "a" / "b" / "c" / "d" / "e", 0755},
                                         {data / "updates" / "file", 0644},
                                         {outside, 0755}}) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(mode_of(row.path), row.mode);
  }
}

}  // namespace
}  // namespace pelvane
