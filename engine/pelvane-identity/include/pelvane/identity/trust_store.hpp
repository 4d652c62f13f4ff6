#pragma once
// The trust store "peer.trust": verified and blocked peer identities.
// Every operation runs under the engine's trust lock, held by the caller; the writing
// operations rewrite the whole file before they return.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/errors.hpp"

namespace pelvane::identity {

inline constexpr std::string_view kTrustFileName = "peer.trust";
inline constexpr std::string_view kTrustHeader = "TRANSFER-TRUST-V1";
inline constexpr std::size_t kTrustFileMaxBytes = 65536;
inline constexpr std::size_t kTrustStoreMaxEntries = 256;

enum class TrustState : std::uint8_t { verified = 0, blocked = 1 };

struct TrustEntry {
  TrustState state = TrustState::verified;
  PublicKey public_key{};

  bool operator==(const TrustEntry&) const = default;
};

// The outcome of authentication about a peer; on the wire AuthDecision.status is value + 1.
enum class PeerDecision : std::uint8_t { accept = 0, reject = 1, block = 2 };

// The answer of trust_check_key.
enum class TrustCheck : std::uint8_t { unknown = 0, verified = 1, key_changed = 2, blocked = 3 };

struct TrustStore {
  std::filesystem::path path;
  std::map<DeviceId, TrustEntry> entries;  // ascending device id, at most 256
};

// A missing file is an empty store (not created). Fails with storage ("open_trust",
// "stat_trust", "read_trust"), invalid_trust_store (reason text) or trust_store_full.
IdentityResult<TrustStore> read_trust_store(const std::filesystem::path& path);

// The file text: header line and one line per entry, each ended by a line feed.
std::string format_trust_store(const TrustStore& store);

// Rewrites the file (mode 0600, replacing). trust_store_full when the text would exceed
// 65,536 bytes; storage errors with the trust labels.
Result<void, IdentityError> write_trust_store(const TrustStore& store);

// reject: "identity.rejected", nothing changes. accept: verified entry, file rewritten.
// block: blocked entry, file rewritten, and the result is "identity.blocked" (the expected
// outcome of a block). trust_store_full for a new 257th entry. A failed rewrite keeps the
// change in memory.
Result<void, IdentityError> trust_store_set(TrustStore& store, const DeviceId& device_id,
                                            const PublicKey& public_key, PeerDecision decision);

// Unblocks: removes a blocked entry and rewrites the file. A verified or absent entry is
// left alone without writing.
Result<void, IdentityError> trust_store_remove(TrustStore& store, const DeviceId& device_id);

bool trust_is_verified(const TrustStore& store, const DeviceId& device_id);

// The public key of a verified entry; none for a blocked or absent one.
std::optional<PublicKey> trust_lookup(const TrustStore& store, const DeviceId& device_id);

TrustCheck trust_check_key(const TrustStore& store, const DeviceId& device_id, const PublicKey& public_key,
                           const std::optional<DeviceId>& expected_device_id = std::nullopt);

std::vector<DeviceId> blocked_device_ids(const TrustStore& store);
std::vector<DeviceId> verified_device_ids(const TrustStore& store);

}  // namespace pelvane::identity
