#pragma once
// List builders of the dashboard: each turns one collection into a new one before a command or
// a pass acts on it. Pure functions of their inputs (a few read the trust store or the file
// system); no state, no locks of their own: they run under whatever lock the caller holds.
// Output order is input order unless noted; an element whose step fails is dropped.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/core/recovery.hpp"
#include "pelvane/identity/trust_store.hpp"
#include "pelvane/links/local_addresses.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/storage/records.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

inline constexpr std::string_view kRedactedWord = "<path-redacted>";

// True when the id starts with "fallback-" (shorter ids never do).
bool is_fallback_id(std::string_view id);

// With a peer id: the first device that is not a fallback device and has exactly that id.
// Without one: the first device that is not a fallback device and shares an address text.
const bridge::DashboardDevice* find_listed_device(const std::vector<bridge::DashboardDevice>& devices,
                                                  const std::optional<std::string>& peer_id,
                                                  const std::vector<std::string>& addresses);

// Device ids of the enabled rules (the caller makes a sorted set of them).
std::vector<std::string> collect_enabled_rule_ids(const std::vector<bridge::DashboardAutoReceiveRule>& rules);

// One route of the refresh input: its candidates and the marker that keeps it out of a refresh.
struct RefreshRoute {
  std::vector<transport::SocketAddress> candidates;
  bool marker = false;
};
using RefreshTarget = std::pair<std::string, std::vector<transport::SocketAddress>>;
// (peer id, candidates) of every unmarked entry, in peer-id order.
std::vector<RefreshTarget> collect_refresh_targets(const std::map<std::string, RefreshRoute>& routes);

// Per row: whether the trust store holds its device as verified.
std::vector<bool> collect_verified_flags(const identity::TrustStore& trust,
                                         const std::vector<storage::ManualDeviceRow>& rows);

// Ids of the fallback devices of `candidates` that a device of `listed` supersedes: by the
// linked id when `linked` has one for the fallback id, otherwise by a shared address.
std::vector<std::string> collect_matching_fallback_ids(const std::vector<bridge::DashboardDevice>& candidates,
                                                       const std::vector<bridge::DashboardDevice>& listed,
                                                       const std::map<std::string, std::string>& linked);

// (key, text) of the entries that hold a text.
std::vector<std::pair<std::string, std::string>> collect_named_entries(
    const std::map<std::string, std::optional<std::string>>& entries);

// Ids of the finished (failed, completed, cancelled) tasks of that direction.
std::vector<std::string> collect_history_records(const std::vector<bridge::TransferTask>& tasks,
                                                 bridge::TransferDirection direction);

// For each name: base/name in canonical form, kept only when that path is itself a directory
// (a symbolic link is neither followed nor kept).
std::vector<std::filesystem::path> collect_cache_files(const std::filesystem::path& base,
                                                       const std::vector<std::string>& names);

// The parent folder resolved canonically and the file name joined back (a final symbolic link
// is not followed); none without a file name or when the parent does not resolve.
std::optional<std::filesystem::path> canonical_child_path(const std::filesystem::path& path);

// Both lists through canonical_child_path, in order; unresolved paths are dropped.
std::vector<std::filesystem::path> collect_canonical_paths(const std::vector<std::string>& first,
                                                           const std::vector<std::string>& second);

// The selection of a kept send request, by dashboard transfer id.
using RetainedSelections = std::map<std::string, std::vector<bridge::SelectedFileMetadata>>;
// Paths of the leading entries, of every kept request in transfer-id order, then the trailing.
std::vector<std::string> collect_cache_entries(const RetainedSelections& retained,
                                               const std::vector<bridge::SelectedFileMetadata>& leading,
                                               const std::vector<bridge::SelectedFileMetadata>& trailing);

// Paths of the entries staged by the application (text or clipboard content).
std::vector<std::string> collect_record_files(const std::vector<bridge::SelectedFileMetadata>& entries);

// The file row's stored temporary path when present; then, when its relative path is valid,
// the hidden part file and the older part file under `base`.
std::vector<std::string> transfer_file_part_paths(std::string_view base, const storage::TransferFileRow& row);

// transfer_file_part_paths of each row, each paired with the base text.
std::vector<std::pair<std::string, std::string>> collect_part_file_paths(
    std::string_view base, const std::vector<storage::TransferFileRow>& rows);

// The words of the text (split at Unicode white space), path words replaced by
// "<path-redacted>" (is_path_like, log.hpp); the caller joins them with single blanks.
std::vector<std::string> collect_redacted_words(std::string_view text);

// The texts that parse as socket addresses.
std::vector<transport::SocketAddress> parse_socket_addrs(const std::vector<std::string>& texts);

// The addresses of a discovery observation worth probing. IPv4-mapped IPv6 addresses are
// unmapped first; dropped: unparsable texts, port 0, 0.0.0.0/8, 127.0.0.0/8, 224.0.0.0/4,
// 255.255.255.255, ::, ::1 and ff00::/8 (so an observation cannot point probes and sends at
// this machine's own local services).
std::vector<transport::SocketAddress> parse_observation_addresses(const std::vector<std::string>& texts);

// The leading addresses, then the addresses of each listed id found in `entries`, then the
// trailing addresses.
std::vector<transport::SocketAddress> collect_listed_addresses(
    const std::map<std::string, std::vector<transport::SocketAddress>>& entries, const std::vector<std::string>& ids,
    const std::vector<transport::SocketAddress>& leading, const std::vector<transport::SocketAddress>& trailing);

// One stored address entry: the peer it belongs to (when known) and its address.
struct StoredAddressEntry {
  std::optional<DeviceIdBytes> peer;
  transport::SocketAddress address;
};
// The addresses of the entries whose peer id text equals `peer_id`, in map order.
std::vector<transport::SocketAddress> collect_probe_addresses(const std::map<std::string, StoredAddressEntry>& entries,
                                                              std::string_view peer_id);

// The kind word of a local address rank: 0 "lan", 1 "hotspot", anything else "other".
std::string_view local_address_kind(std::uint8_t rank);
// "<kind word> <address>" per record, for example "lan 192.168.1.20:53211".
std::vector<std::string> collect_fallback_addresses(const std::vector<RankedAddress>& records);

// One dashboard task per transfer the start-up recovery pass settled, in its order.
std::vector<bridge::TransferTask> collect_recovery_rows(const std::vector<core::RecoveryEntry>& rows);

}  // namespace pelvane::ffi
