/*
 * Selects and reshapes data that the caller passes in: device, route and rule lists, transfer
 * rows, address texts, paths and log words. The functions keep no state and take no lock, so a
 * caller must hold the data still while they run. Matching of fallback entries goes through
 * find_listed_device, and part-file names are built per row before they are gathered for a whole
 * list. Input that does not parse or resolve is dropped without a report, so a result can be
 * shorter than its input. The cache and canonical path functions ask the file system, so their
 * results depend on what exists at that moment.
 */
#include "pelvane/dashboard/builders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "pelvane/context/text.hpp"
#include "pelvane/context/text_walk.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/dashboard/edits.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/discovery/records.hpp"

namespace pelvane::ffi {
namespace fs = std::filesystem;
using transport::SocketAddress;

namespace {

bool is_finished(bridge::TransferTaskStatus status) {
  using S = bridge::TransferTaskStatus;
  // Any status not named here, retrying included, counts as unfinished and so stays out of the
  // history records.
  return status == S::failed || status == S::completed || status == S::cancelled;
}

bool shares_address(const bridge::DashboardDevice& device, const std::vector<std::string>& addresses) {
  return std::any_of(device.addresses.begin(), device.addresses.end(), [&](const std::string& text) {
    // Addresses compare as exact text, so two spellings of one IPv6 address do not match. A device
    // without addresses matches nothing.
    return std::find(addresses.begin(), addresses.end(), text) != addresses.end();
  });
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries.
SocketAddress unmap_v4(const SocketAddress& address) {
  if (address.is_v4()) return address;
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped.begin(), kMapped.end(), address.ip.begin())) return address;
  return SocketAddress::v4({address.ip[12], address.ip[13], address.ip[14], address.ip[15]}, address.port);
}

// Beyond discovery's unroutable addresses: port 0, the rest of 0.0.0.0/8 and the broadcast address.
bool worth_probing(const SocketAddress& address) {
  if (address.port == 0 || discovery::is_unroutable_ip(address)) return false;
  return !address.is_v4() || (address.ip[0] != 0 && address.v4_bits() != 0xFFFFFFFFu);
}

}  // namespace

// An id that is nothing but the prefix counts as a fallback id too.
bool is_fallback_id(std::string_view id) { return id.size() >= kFallbackIdPrefix.size() && id.starts_with(kFallbackIdPrefix); }

const bridge::DashboardDevice* find_listed_device(const std::vector<bridge::DashboardDevice>& devices,
                                                  const std::optional<std::string>& peer_id,
                                                  const std::vector<std::string>& addresses) {
  for (const auto& device : devices) {
    if (is_fallback_id(device.device_id)) continue;
    // With a peer id the id alone decides, and the addresses are ignored even if no device has
    // that id. Without one, the first device in list order that shares an address wins. The result
    // points into the caller's vector and dangles once that vector changes.
    if (peer_id ? device.device_id == *peer_id : shares_address(device, addresses)) return &device;
  }
  return nullptr;
}

std::vector<std::string> collect_enabled_rule_ids(const std::vector<bridge::DashboardAutoReceiveRule>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    if (rule.enabled) out.push_back(rule.device_id);
  }
  return out;
}

std::vector<RefreshTarget> collect_refresh_targets(const std::map<std::string, RefreshRoute>& routes) {
  std::vector<RefreshTarget> out;
  for (const auto& [peer_id, route] : routes) {
    // A route whose marker is set gives no target. The others come out in peer id order, the order
    // of the map.
    if (!route.marker) out.emplace_back(peer_id, route.candidates);
  }
  return out;
}

std::vector<bool> collect_verified_flags(const identity::TrustStore& trust,
                                         const std::vector<storage::ManualDeviceRow>& rows) {
  // Flag i belongs to rows[i], so the rows must keep their order until the flags have been read.
  std::vector<bool> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(identity::trust_is_verified(trust, row.device_id));
  return out;
}

std::vector<std::string> collect_matching_fallback_ids(const std::vector<bridge::DashboardDevice>& candidates,
                                                       const std::vector<bridge::DashboardDevice>& listed,
                                                       const std::map<std::string, std::string>& linked) {
  std::vector<std::string> out;
  for (const auto& device : candidates) {
    if (!is_fallback_id(device.device_id)) continue;
    const auto link = linked.find(device.device_id);
    const std::optional<std::string> peer_id =
        link == linked.end() ? std::nullopt : std::optional<std::string>(link->second);
    // A linked fallback is matched by its linked peer id only. If it is linked to peer X and
    // listed holds just peer Y at the same address, it is not collected; without the link, that
    // shared address would be enough.
    if (find_listed_device(listed, peer_id, device.addresses) != nullptr) out.push_back(device.device_id);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> collect_named_entries(
    const std::map<std::string, std::optional<std::string>>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, text] : entries) {
    // Only a missing text is skipped; an empty one is still passed on.
    if (text) out.emplace_back(key, *text);
  }
  return out;
}

std::vector<std::string> collect_history_records(const std::vector<bridge::TransferTask>& tasks,
                                                 bridge::TransferDirection direction) {
  std::vector<std::string> out;
  for (const auto& task : tasks) {
    if (task.direction == direction && is_finished(task.status)) out.push_back(task.transfer_id);
  }
  return out;
}

std::vector<fs::path> collect_cache_files(const fs::path& base, const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  for (const auto& name : names) {
    const fs::path path = base / name;
    struct stat st {};
    // lstat does not follow a link in the last component, so a symbolic link standing where a
    // cache directory is expected is skipped, as are plain files and missing names.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    // The directory can vanish between the two calls; the error code turns that into a skipped
    // entry instead of an exception.
    if (!error) out.push_back(std::move(canonical));
  }
  return out;
}

std::optional<fs::path> canonical_child_path(const fs::path& path) {
  // A path ending in a slash has no file name and a bare a.txt has no parent path; both give
  // nullopt.
  if (!path.has_filename() || !path.has_parent_path()) return std::nullopt;
  std::error_code error;
  fs::path parent = fs::canonical(path.parent_path(), error);
  if (error) return std::nullopt;
  // Only the parent is resolved, so the file itself need not exist, and a link in the last place
  // is named rather than followed. If /tmp/in links to /data/in, then /tmp/in/a.txt gives
  // /data/in/a.txt.
  return parent / path.filename();
}

std::vector<fs::path> collect_canonical_paths(const std::vector<std::string>& first,
                                              const std::vector<std::string>& second) {
  std::vector<fs::path> out;
  for (const auto* list : {&first, &second}) {
    for (const auto& text : *list) {
      // Paths keep the order of first, then second. Duplicates stay, and a path whose parent
      // cannot be resolved is left out.
      if (auto resolved = canonical_child_path(text)) out.push_back(std::move(*resolved));
    }
  }
  return out;
}

std::vector<std::string> collect_cache_entries(const RetainedSelections& retained,
                                               const std::vector<bridge::SelectedFileMetadata>& leading,
                                               const std::vector<bridge::SelectedFileMetadata>& trailing) {
  std::vector<std::string> out;
  const auto take = [&](const std::vector<bridge::SelectedFileMetadata>& entries) {
    for (const auto& entry : entries) out.push_back(entry.path);
  };
  // The order is leading, retained, trailing. A path held by two selections appears twice.
  take(leading);
  for (const auto& [transfer_id, entries] : retained) take(entries);
  take(trailing);
  return out;
}

std::vector<std::string> collect_record_files(const std::vector<bridge::SelectedFileMetadata>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    // Entries that are neither text nor clipboard content give no path here.
    if (entry.is_text || entry.is_clipboard) out.push_back(entry.path);
  }
  return out;
}

std::vector<std::string> transfer_file_part_paths(std::string_view base, const storage::TransferFileRow& row) {
  std::optional<std::string> hidden;
  std::optional<std::string> older;
  // Joining an absolute path with operator/ would discard base, so the relative path is checked
  // before it is used. If it fails, only the stored temp_path can be returned.
  if (core::validate_relative_path(row.relative_path)) {
    const fs::path destination = fs::path(base) / row.relative_path;
    if (auto path = core::hidden_part_path(destination)) hidden = path->string();
    if (auto path = core::part_path(destination)) older = path->string();
  }
  std::vector<std::string> out;
  if (row.temp_path) out.push_back(*row.temp_path);
  append_optional_texts(out, std::move(hidden), std::move(older));
  return out;
}

std::vector<std::pair<std::string, std::string>> collect_part_file_paths(
    std::string_view base, const std::vector<storage::TransferFileRow>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    // Each path carries the base it was derived under. One row can give several pairs, or none.
    for (auto& path : transfer_file_part_paths(base, row)) out.emplace_back(std::move(path), std::string(base));
  }
  return out;
}

std::vector<std::string> collect_redacted_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  std::size_t word_start = std::string_view::npos;
  const auto finish_word = [&](std::size_t end) {
    // Between words there is nothing to close, so a run of white space gives no empty words.
    if (word_start == std::string_view::npos) return;
    const std::string_view word = text.substr(word_start, end - word_start);
    // A path-like word is replaced as a whole, and the other words are copied unchanged. If
    // is_path_like accepts /tmp/a, the text "open /tmp/a now" gives open, the redacted word and
    // now.
    out.emplace_back(is_path_like(word) ? kRedactedWord : word);
    word_start = std::string_view::npos;
  };
  while (at < text.size()) {
    const auto decoded = detail::decode_char(text, at);
    if (is_unicode_white_space(decoded.value)) finish_word(at);
    else if (word_start == std::string_view::npos) word_start = at;
    at += decoded.length;
  }
  // The last word may have no white space after it, so the end of the text has to close it.
  finish_word(text.size());
  return out;
}

std::vector<SocketAddress> parse_socket_addrs(const std::vector<std::string>& texts) {
  std::vector<SocketAddress> out;
  for (const auto& text : texts) {
    // Unlike parse_observation_addresses, this neither unmaps nor filters what parses.
    if (auto parsed = SocketAddress::parse(text)) out.push_back(*parsed);
  }
  return out;
}

std::vector<SocketAddress> parse_observation_addresses(const std::vector<std::string>& texts) {
  std::vector<SocketAddress> out;
  for (const auto& text : texts) {
    auto parsed = SocketAddress::parse(text);
    if (!parsed) continue;
    const SocketAddress address = unmap_v4(*parsed);
    if (worth_probing(address)) out.push_back(address);
  }
  return out;
}

std::vector<SocketAddress> collect_listed_addresses(const std::map<std::string, std::vector<SocketAddress>>& entries,
                                                    const std::vector<std::string>& ids,
                                                    const std::vector<SocketAddress>& leading,
                                                    const std::vector<SocketAddress>& trailing) {
  std::vector<SocketAddress> out = leading;
  for (const auto& id : ids) {
    // Addresses follow the order of ids, not that of the map. An unknown id adds nothing, and
    // duplicates are kept.
    if (auto it = entries.find(id); it != entries.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

std::vector<SocketAddress> collect_probe_addresses(const std::map<std::string, StoredAddressEntry>& entries,
                                                   std::string_view peer_id) {
  std::vector<SocketAddress> out;
  for (const auto& [key, entry] : entries) {
    // The match is on the peer stored in the entry, not on the map key, so all entries are walked.
    // An entry without a peer never matches.
    if (entry.peer && peer_id_text(*entry.peer) == peer_id) out.push_back(entry.address);
  }
  return out;
}

std::string_view local_address_kind(std::uint8_t rank) {
  switch (rank) {
    case 0: return "lan";
    case 1: return "hotspot";
    // Every rank from 2 up reads as other.
    default: return "other";
  }
}

std::vector<std::string> collect_fallback_addresses(const std::vector<RankedAddress>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& record : records) {
    // The kind and the address are joined by one space, so a record of rank 0 begins with "lan ".
    out.push_back(std::string(local_address_kind(record.rank)) + " " + record.address.to_string());
  }
  return out;
}

std::vector<bridge::TransferTask> collect_recovery_rows(const std::vector<core::RecoveryEntry>& rows) {
  std::vector<bridge::TransferTask> tasks;
  tasks.reserve(rows.size());
  for (const auto& row : rows) tasks.push_back(transfer_task_from_record(row));
  return tasks;
}

}  // namespace pelvane::ffi
