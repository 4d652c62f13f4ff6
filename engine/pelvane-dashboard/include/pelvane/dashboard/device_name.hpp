#pragma once
// The display-name record "device-name.v1" in the data directory: the header line
// "TRANSFER-DEVICE-NAME-V1", then the name and a line feed. Replaced through a temporary file
// ("device-name.v1.<pid>.tmp") that is synced and renamed over it. Stores in this process run
// one at a time; a failed store removes its temporary file. Any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "pelvane/context/code_failure.hpp"

namespace pelvane::ffi {

inline constexpr std::string_view kDeviceNameFileName = "device-name.v1";
inline constexpr std::string_view kDeviceNameHeader = "TRANSFER-DEVICE-NAME-V1";
inline constexpr std::size_t kDeviceNameBytes = 128;
inline constexpr std::size_t kDeviceNameClusters = 32;

namespace codes {
// The name breaks the device name rules.
inline constexpr std::string_view invalid_device_name = "dashboard.invalid_device_name";
// The record could not be read, was malformed, or could not be written.
inline constexpr std::string_view device_name_storage = "dashboard.device_name_storage";
}  // namespace codes

// The device name rules: no control or bidirectional formatting character anywhere, trimmed of
// Unicode white space, 1 to 128 bytes and at most 32 extended grapheme clusters. Result: the
// trimmed name, or dashboard.invalid_device_name.
CodeResult<std::string> check_device_name(std::string_view name);

// The stored name; when no record exists, the default, checked and stored.
// Failures: dashboard.device_name_storage (unreadable or malformed record), or those of store.
CodeResult<std::string> load_device_name(const std::filesystem::path& data_directory, std::string_view default_name);

// Checks and stores the name; result the trimmed name.
// Failures: dashboard.invalid_device_name (nothing written), dashboard.device_name_storage.
CodeResult<std::string> store_device_name(const std::filesystem::path& data_directory, std::string_view name);

}  // namespace pelvane::ffi
