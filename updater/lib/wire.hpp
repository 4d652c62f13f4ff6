#pragma once
// The release record in the Protocol Buffers encoding: fields in ascending tag order, a field
// holding its default value (zero, empty, false) left out.

#include <cstdint>
#include <string>
#include <vector>

#include "pelvane/base/bytes.hpp"

namespace pelvane::updater::wire {

struct Release {
  std::uint32_t schema_version = 0;       // 1
  std::string app_id;                     // 2
  std::string environment;                // 3
  std::string key_id;                     // 4
  std::string target;                     // 5
  std::string channel;                    // 6
  std::uint64_t sequence = 0;             // 7
  std::uint64_t build = 0;                // 8
  std::string version;                    // 9
  std::uint64_t minimum_build = 0;        // 10
  std::uint64_t published_at = 0;         // 11
  std::uint64_t expires_at = 0;           // 12
  std::string url;                        // 13
  std::uint64_t package_size = 0;         // 14
  Bytes package_blake3;                   // 15
  std::uint32_t rollout = 0;              // 16
  bool withdrawn = false;                 // 17
  std::vector<std::string> requirements;  // 18
  Bytes auxiliary_digest;                 // 19

  Bytes encode() const;
};

struct SignedRelease {
  Bytes release;    // 1: the encoded Release
  Bytes signature;  // 2: 64-byte Ed25519 signature

  Bytes encode() const;
};

}  // namespace pelvane::updater::wire
