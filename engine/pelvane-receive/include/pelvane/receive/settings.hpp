#pragma once
// Small self-contained helpers of the receiving side: the UI settings files a receive session
// reads, the check of a publish result, the line of a receive diagnostic the UI reports, and the
// engine utilities beside them. None keeps state; the file readers block (blocking pool).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelvane/core/destination.hpp"
#include "pelvane/identity/device_identity.hpp"

namespace pelvane::ffi {

inline constexpr std::size_t kReceiveDirectorySettingBytes = 4096;
inline constexpr std::size_t kConflictPolicySettingBytes = 32;
inline constexpr std::size_t kDiagnosticEventBytes = 160;
inline constexpr std::string_view kRevealUnavailable = "record.reveal_unavailable";
inline constexpr std::string_view kPreviewUnavailable = "text.preview_unavailable";

// The "receive-directory" setting: an absolute path of at most 4,096 bytes of UTF-8, made
// canonical when it resolves (else as written); the fallback when unreadable or not such a path.
std::filesystem::path read_receive_directory_setting(const std::filesystem::path& settings_file,
                                                     const std::filesystem::path& fallback);

// The "receive-conflict-policy" setting from its first 32 bytes, trimmed: "rename",
// "overwrite", "skip"; ask for anything else or an unreadable file.
core::ConflictPolicy read_conflict_policy_setting(const std::filesystem::path& settings_file);

// A publish result: kept when 1 to 64 bytes of a-z, 0-9, ".", ":", "_", else "invalid_result".
// The flag: the part before the first ":" is "saved" (only then may the received copy go).
std::pair<std::string, bool> sanitize_result_code(std::string_view result);

// A receive diagnostic as the log gets it: "RECEIVE " and the event when it is 1 to 160 bytes
// of letters, digits, blanks, "-", ".", ":", "=", "_"; else "RECEIVE invalid_event".
std::string receive_diagnostic_line(std::string_view event);

// The canonical path of a folder entry (not a link) of a cache directory; none otherwise.
std::optional<std::filesystem::path> cache_entry_path(const std::filesystem::path& directory,
                                                      std::string_view name);

// An address entry's text when it was recorded for the wanted PeerId text; none otherwise.
std::optional<std::string> route_candidate_from_entry(std::string_view wanted_peer_id, std::string_view address,
                                                      const std::optional<identity::DeviceId>& device_id);

}  // namespace pelvane::ffi
