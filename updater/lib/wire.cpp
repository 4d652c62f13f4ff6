/*
 * Encodes the release record and its signed wrapper as Protocol Buffers bytes. Each encode drives
 * an Encoder, which appends fields in the order of the calls, so that order fixes the output and
 * with it the bytes that get signed.
 */
#include "lib/wire.hpp"

#include <string_view>

namespace pelvane::updater::wire {

namespace {

constexpr std::uint8_t kVarint = 0;
constexpr std::uint8_t kLengthDelimited = 2;

class Encoder {
 public:
  void varint(std::uint32_t field, std::uint64_t value) {
    if (value == 0) return;
    key(field, kVarint);
    raw_varint(value);
  }
  void bytes(std::uint32_t field, ByteView value) {
    if (!value.empty()) element(field, value);
  }
  void text(std::uint32_t field, std::string_view value) { bytes(field, as_bytes(value)); }
  // Repeated elements keep their empty values.
  void repeated_text(std::uint32_t field, const std::vector<std::string>& values) {
    // Goes straight to element, because bytes would drop an empty value and shorten the list.
    for (const auto& value : values) element(field, as_bytes(value));
  }

  Bytes take() { return std::move(m_out); }

 private:
  void element(std::uint32_t field, ByteView value) {
    key(field, kLengthDelimited);
    raw_varint(value.size());
    m_out.insert(m_out.end(), value.begin(), value.end());
  }
  // The wire type fills the low three bits: field 16 as a varint gives 128, written as the
  // hexadecimal bytes 80 01.
  void key(std::uint32_t field, std::uint8_t wire_type) { raw_varint(std::uint64_t{field} << 3 | wire_type); }
  void raw_varint(std::uint64_t value) {
    while (value >= 0x80) {
      // The low seven bits go first, and the top bit says that more follow: 300 becomes AC 02 in
      // hexadecimal.
      m_out.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    m_out.push_back(static_cast<std::uint8_t>(value));
  }

  Bytes m_out;
};

}  // namespace

Bytes Release::encode() const {
  Encoder e;
  e.varint(1, schema_version);
  e.text(2, app_id);
  e.text(3, environment);
  e.text(4, key_id);
  e.text(5, target);
  e.text(6, channel);
  e.varint(7, sequence);
  e.varint(8, build);
  e.text(9, version);
  e.varint(10, minimum_build);
  e.varint(11, published_at);
  e.varint(12, expires_at);
  e.text(13, url);
  e.varint(14, package_size);
  e.bytes(15, package_blake3);
  e.varint(16, rollout);
  e.varint(17, withdrawn ? 1 : 0);
  e.repeated_text(18, requirements);
  e.bytes(19, auxiliary_digest);
  return e.take();
}

Bytes SignedRelease::encode() const {
  Encoder e;
  e.bytes(1, release);
  e.bytes(2, signature);
  return e.take();
}

}  // namespace pelvane::updater::wire
