// The two Ed25519 PKCS#8 layouts, both public-key forms, and the documents refused.

#include "pelvane/pkcs8/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelvane::pkcs8 {
namespace {

// RFC 8032, test 1.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Takes two digits at a time; a lone last digit is dropped.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The text must decode to at most N bytes, since the copy is bounded by the text and not by the
// array. Shorter input leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto bytes = unhex(text);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

const std::string kV1 = "302e020100300506032b657004220420" + std::string(kSeed);
const std::string kV2Explicit =
    "3053020101300506032b657004220420" + std::string(kSeed) + "a123032100" + std::string(kPublic);
// Two bytes shorter than the explicit form (0x51 against 0x53), because tag 81 replaces the BIT
// STRING header instead of wrapping it.
const std::string kV2Implicit =
    "3051020101300506032b657004220420" + std::string(kSeed) + "812100" + std::string(kPublic);

TEST(Ed25519Pkcs8, ReadsBothLayoutsAndBothPublicKeyForms) {
  struct Case {
    const char* name;
    std::string hex;
    bool has_public_key;
  };
  for (const Case& row :
       {Case{"version 1", kV1, false}, Case{"version 2 [1] { BIT STRING }", kV2Explicit, true},
        Case{"version 2 [1] IMPLICIT", kV2Implicit, true}}) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_ed25519(unhex(row.hex));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->seed, array_of<32>(kSeed));
    EXPECT_EQ(parsed->public_key.has_value(), row.has_public_key);
    if (row.has_public_key) {
      EXPECT_EQ(*parsed->public_key, array_of<32>(kPublic));
    }
  }
}

TEST(Ed25519Pkcs8, WritesTheVersionTwoDocument) {
  EXPECT_EQ(encode_ed25519_v2(array_of<32>(kSeed), array_of<32>(kPublic)), unhex(kV2Explicit));
}

TEST(Ed25519Pkcs8, RefusesEveryOtherDocument) {
  const std::string seed(kSeed);
  const std::string pub(kPublic);
  struct Case {
    const char* name;
    std::string hex;
  };
  // The parser gives no reason for a refusal, so each row should differ from a valid document in
  // one point, with the enclosing lengths adjusted to fit. The algorithm parameters row, for
  // example, adds the two bytes 05 00 and raises 0x2e to 0x30 and 0x05 to 0x07. In the short seed
  // row the outer lengths match 31 seed bytes while the inner header still announces 32, so the
  // bounds check in DerReader::read refuses it. Keep those lengths right when adding a row, or it
  // will fail for the wrong cause.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"truncated", kV2Explicit.substr(0, kV2Explicit.size() - 2)},
      {"trailing byte", kV2Explicit + "00"},
      {"version 2 without public key", "302e020101300506032b657004220420" + seed},
      {"version 1 with public key", "3053020100300506032b657004220420" + seed + "a123032100" + pub},
      {"version 3", "302e020102300506032b657004220420" + seed},
      {"X25519 identifier", "302e020100300506032b656e04220420" + seed},
      {"algorithm parameters", "3030020100300706032b6570050004220420" + seed},
      {"short seed", "302d020100300506032b657004210420" + seed.substr(2)},
      {"unused bits in the public key", "3051020101300506032b657004220420" + seed + "812101" + pub},
      {"non-minimal length", "30812e020100300506032b657004220420" + seed},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parse_ed25519(unhex(row.hex)));
  }
}

}  // namespace
}  // namespace pelvane::pkcs8
