/*
 * Named compile-time bounds on sizes and counts, plus one lower bound, that argument checks
 * compare against before a value reaches SQLite. A bound has to agree with the matching CHECK in
 * the database, or an argument that passes here still fails there as a constraint error.
 */
#pragma once
// Bounds that the argument checks share with the schema's CHECK constraints.

#include <cstddef>
#include <cstdint>

namespace pelvane::storage::limits {

inline constexpr std::size_t kMaxManifestFiles = 100000;
// 1024 * 1024 bytes, that is 1 MiB.
inline constexpr std::uint64_t kMaxTextBytes = 1048576;
inline constexpr std::size_t kMaxDisplayName = 1024;
inline constexpr std::size_t kMaxPathText = 16384;
inline constexpr std::size_t kMaxRelativePath = 4096;
inline constexpr std::size_t kMaxSourceLocator = 65536;
inline constexpr std::size_t kMaxErrorCode = 256;
inline constexpr std::size_t kMaxFileKey = 64;
inline constexpr std::uint64_t kMaxTransferQueryLimit = 1000;
inline constexpr std::size_t kMaxCheckpointRanges = 4096;
inline constexpr std::size_t kMaxDeviceText = 16384;
inline constexpr std::size_t kMaxPlatform = 64;
inline constexpr std::size_t kMaxAddress = 64;
inline constexpr std::size_t kMaxManualAddresses = 8;
inline constexpr std::size_t kMaxSavedRelayAddresses = 8;
inline constexpr std::int64_t kManualAddedKept = 32;
inline constexpr std::int64_t kManualReverseKept = 16;
inline constexpr std::int64_t kMaxSavedRelays = 4;
inline constexpr std::int64_t kMaxRelayClients = 64;
inline constexpr std::size_t kMinJoinCode = 4;
inline constexpr std::size_t kMaxJoinCode = 64;
// 10 * 1024^3 bytes, that is 10 GiB; the value does not fit in 32 bits.
inline constexpr std::int64_t kAutoReceiveMaxTotalBytes = 10737418240;
inline constexpr std::int64_t kAutoReceiveMaxEntryCount = 10000;

}  // namespace pelvane::storage::limits
