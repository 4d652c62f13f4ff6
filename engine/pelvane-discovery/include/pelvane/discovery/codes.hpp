#pragma once
// Codes and responder operation words of discovery failures.

#include <string_view>

namespace pelvane::discovery {

namespace codes {
// The mDNS responder failed (payload: operation word and the responder's text).
inline constexpr std::string_view provider = "discovery.provider";
// An advertisement, observation or TXT value broke a rule (payload: field path and reason).
inline constexpr std::string_view invalid_field = "discovery.invalid_field";
// A new device would take the device table past 256 devices.
inline constexpr std::string_view device_limit = "discovery.device_limit";
// A device would take more instances than allowed.
inline constexpr std::string_view instance_limit = "discovery.instance_limit";
// The system refused to start the engine's discovery thread.
inline constexpr std::string_view thread_start = "discovery.thread_start";
}  // namespace codes

// One word per responder call, carried by provider failures.
namespace ops {
inline constexpr std::string_view start = "start";
inline constexpr std::string_view build_advertisement = "build_advertisement";
inline constexpr std::string_view register_service = "register";
inline constexpr std::string_view browse = "browse";
inline constexpr std::string_view verify_service = "verify_service";
inline constexpr std::string_view receive = "receive";
inline constexpr std::string_view stop_browse_for_refresh = "stop_browse_for_refresh";
inline constexpr std::string_view browse_after_refresh = "browse_after_refresh";
inline constexpr std::string_view stop_browse = "stop_browse";
inline constexpr std::string_view unregister = "unregister";
inline constexpr std::string_view shutdown = "shutdown";
}  // namespace ops

}  // namespace pelvane::discovery
