#pragma once
// "listener-port.v1": the port the main listener was last bound to, so that peers find this
// device on the same port after a restart. Header line "TRANSFER-LISTENER-PORT-V1", then the
// port in decimal. Replaced through "listener-port.v1.<pid>.tmp", synced and renamed.
// No locks; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pelvane::ffi {

inline constexpr std::string_view kListenerPortFileName = "listener-port.v1";
inline constexpr std::string_view kListenerPortHeader = "TRANSFER-LISTENER-PORT-V1";

// The saved port (1..65535), or none when the record is missing, unreadable or malformed.
std::optional<std::uint16_t> load_listener_port(const std::filesystem::path& data_dir);

// Replaces the record; false when it could not be written (the temporary file is removed and
// the old record stays). Does not create the directory.
bool store_listener_port(const std::filesystem::path& data_dir, std::uint16_t port);

}  // namespace pelvane::ffi
