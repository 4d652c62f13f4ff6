#pragma once
// Semantic checks of a decoded Envelope: version, identifier lengths, message type, text and
// list limits, enumeration values and consistency between fields. Runs before every frame is
// written, after every frame is read and when the session state advances.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelvane/base/result.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::protocol {

// Protocol limits.
inline constexpr std::uint32_t kMaxChunkLen = 16'777'216;
inline constexpr std::uint32_t kMaxRelayTunnelExpiryMs = 60'000;
inline constexpr std::uint64_t kManifestEntryLimit = 100'000;
inline constexpr std::uint64_t kTransferPayloadLimit = 17'592'186'044'416;  // 2^44
inline constexpr std::uint64_t kTextLimit = 1'048'576;
inline constexpr std::uint64_t kClipboardImageLimit = 33'554'432;
inline constexpr std::size_t kMaxDisplayNameBytes = 128;
inline constexpr std::size_t kMaxMessageKeyBytes = 128;
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxRelativePathBytes = 4096;
inline constexpr std::size_t kMaxCapabilities = 64;
inline constexpr std::size_t kMaxCapabilityBytes = 64;
inline constexpr std::size_t kMaxPlatformBytes = 64;
inline constexpr std::size_t kMaxJoinCodeBytes = 64;
inline constexpr std::size_t kMaxRelayPeers = 32;
inline constexpr std::size_t kMaxVerifiedRanges = 4096;
inline constexpr std::size_t kMaxTunnelIdBytes = 16;
inline constexpr std::size_t kMaxTextPreviewChars = 20;

// Returns the first failing rule: the envelope rules, then the payload's own rules in order.
// Failures: incompatible_version, unknown_message, missing_payload, message_type_mismatch,
// or invalid_field with its dotted path and reason text.
Result<void, ProtocolError> validate_envelope(const Envelope& envelope);

// A one-line summary of at most 20 characters: leading white space and line breaks before
// the first visible character dropped, white space runs collapsed to one blank, control,
// C1 and bidirectional-format characters dropped, cut at the first later line break.
// Nothing when no visible character remains.
std::optional<std::string> make_text_preview(std::string_view text);

}  // namespace pelvane::protocol
