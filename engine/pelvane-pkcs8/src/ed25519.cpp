/*
 * Parses and writes Ed25519 private key documents byte by byte. The parser opens a DerReader on
 * each nested element and requires it to be used up, so stray bytes at any level refuse the
 * document. Every failure ends in nullopt with no reason given. The encoder needs no length
 * arithmetic, because both keys have a fixed size and the headers around them are constants.
 */
#include "pelvane/pkcs8/ed25519.hpp"

#include <algorithm>

namespace pelvane::pkcs8 {

using ByteSpan = std::span<const std::uint8_t>;

namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kExplicitOne = 0xa1;  // [1] constructed, wrapping a BIT STRING
constexpr std::uint8_t kImplicitOne = 0x81;  // [1] IMPLICIT BIT STRING (RFC 5958 form)
constexpr std::array<std::uint8_t, 3> kEd25519Oid = {0x2b, 0x65, 0x70};  // 1.3.101.112

// A cursor over DER bytes; every read checks the bounds.
class DerReader {
 public:
  explicit DerReader(ByteSpan data) : m_data(data) {}

  bool empty() const { return m_pos == m_data.size(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (empty()) return std::nullopt;
    return m_data[m_pos];
  }

  // Reads one element with the given tag and returns its contents (DER lengths only:
  // short form below 128, minimal long form above).
  std::optional<ByteSpan> read(std::uint8_t tag) {
    // m_pos never passes the end, so the subtraction cannot wrap. It moves only on success, so a
    // failed read leaves the cursor where it was.
    if (m_data.size() - m_pos < 2 || m_data[m_pos] != tag) return std::nullopt;
    std::size_t pos = m_pos + 1;
    std::size_t length = m_data[pos++];
    if (length & 0x80) {
      std::size_t count = length & 0x7f;
      // A count of 0 is the indefinite form, which DER forbids. Two length bytes cap an element at
      // 65,535 bytes.
      if (count == 0 || count > 2 || m_data.size() - pos < count) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | m_data[pos++];
      // Refuses lengths that fit a shorter form: 81 2e (46) belongs in one byte, and 82 00 ff
      // (255) needs only 81 ff.
      if (length < 0x80 || (count == 2 && length < 0x100)) return std::nullopt;
    }
    if (m_data.size() - pos < length) return std::nullopt;
    m_pos = pos + length;
    return m_data.subspan(pos, length);
  }

 private:
  // A view, not a copy: the spans returned by read point into the caller's buffer and must not
  // outlive it.
  ByteSpan m_data;
  std::size_t m_pos = 0;
};

// The four-iterator std::equal also compares lengths, so a mere prefix of the OID does not match.
bool equals(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

std::optional<std::array<std::uint8_t, 32>> key_bytes(ByteSpan bytes) {
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// BIT STRING contents: no unused bits, then the 32 key bytes.
std::optional<std::array<std::uint8_t, 32>> bit_string_key(ByteSpan contents) {
  if (contents.size() != 33 || contents[0] != 0) return std::nullopt;
  return key_bytes(contents.subspan(1));
}

}  // namespace

std::optional<Ed25519Document> parse_ed25519(ByteSpan der) {
  DerReader outer(der);
  auto body = outer.read(kSequence);
  if (!body || !outer.empty()) return std::nullopt;

  DerReader reader(*body);
  auto version = reader.read(kInteger);
  // The encoded number is one less than the version: 0 means version 1 and 1 means version 2. The
  // size check comes first because the contents may be empty.
  if (!version || version->size() != 1 || (*version)[0] > 1) return std::nullopt;
  const bool v2 = (*version)[0] == 1;

  auto algorithm = reader.read(kSequence);
  if (!algorithm) return std::nullopt;
  DerReader alg(*algorithm);
  auto oid = alg.read(kObjectId);
  // Ed25519 carries no parameters.
  if (!oid || !equals(*oid, kEd25519Oid) || !alg.empty()) return std::nullopt;

  // The seed is wrapped twice: 04 22 holds 34 bytes, which are 04 20 and the 32 seed bytes.
  auto wrapped = reader.read(kOctetString);
  if (!wrapped) return std::nullopt;
  DerReader inner(*wrapped);
  auto seed_bytes = inner.read(kOctetString);
  if (!seed_bytes || !inner.empty()) return std::nullopt;
  auto seed = key_bytes(*seed_bytes);
  if (!seed) return std::nullopt;

  Ed25519Document out;
  out.seed = *seed;
  if (v2) {
    auto tag = reader.peek_tag();
    if (tag == kExplicitOne) {
      auto explicit_body = reader.read(kExplicitOne);
      if (!explicit_body) return std::nullopt;
      DerReader bits(*explicit_body);
      auto contents = bits.read(kBitString);
      if (!contents || !bits.empty()) return std::nullopt;
      out.public_key = bit_string_key(*contents);
    } else if (tag == kImplicitOne) {
      auto contents = reader.read(kImplicitOne);
      if (!contents) return std::nullopt;
      out.public_key = bit_string_key(*contents);
    }
    // Catches three cases at once: nothing after the seed, an element with another tag, and a BIT
    // STRING that bit_string_key refused.
    if (!out.public_key) return std::nullopt;
  }
  // For version 1 this refuses anything after the seed, a public key included.
  if (!reader.empty()) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> encode_ed25519_v2(const std::array<std::uint8_t, 32>& seed,
                                            const std::array<std::uint8_t, 32>& public_key) {
  // The 83 content bytes are 3 for the version, 7 for the algorithm, 36 for the wrapped seed and
  // 37 for the public key.
  std::vector<std::uint8_t> out = {kSequence, 0x53,                                     // 83 content bytes
               kInteger,  0x01, 0x01,                               // version 2
               kSequence, 0x05, kObjectId, 0x03, 0x2b, 0x65, 0x70,  // Ed25519
               kOctetString, 0x22, kOctetString, 0x20};
  out.insert(out.end(), seed.begin(), seed.end());
  // 0x23 is 35: the BIT STRING header (2), the unused-bits byte (1) and the key (32).
  out.insert(out.end(), {kExplicitOne, 0x23, kBitString, 0x21, 0x00});
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

}  // namespace pelvane::pkcs8
