#pragma once
// The content kind of a send. The records carry it as the plain byte `content_kind` (and the
// stored transfer as its `send_type`), so its values are fixed numbers, not positions of a
// bridge enumeration: naming them changes no byte on the wire or on disk.

#include <cstdint>
#include <optional>

namespace pelvane::ffi::bridge {

enum class SendContentType : std::uint8_t {
  media = 0,  // files chosen through the media picker
  files = 1,
  folder = 2,  // a selection with at least one folder
  text = 3,
  clipboard = 4,
};

inline constexpr std::uint8_t kSendContentTypeCount = 5;

constexpr std::uint8_t content_kind_byte(SendContentType type) { return static_cast<std::uint8_t>(type); }

// The named kind of a content byte; none for a byte no kind has.
constexpr std::optional<SendContentType> send_content_type(std::uint64_t value) {
  if (value >= kSendContentTypeCount) return std::nullopt;
  return static_cast<SendContentType>(value);
}

}  // namespace pelvane::ffi::bridge
