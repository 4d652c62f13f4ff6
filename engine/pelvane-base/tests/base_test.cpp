#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/base/thread_name.hpp"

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

}  // namespace
}  // namespace pelvane
