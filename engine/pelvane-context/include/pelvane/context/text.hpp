#pragma once
// Text helpers for what the dashboard shows and logs. Lengths are counted in characters
// (Unicode scalar values), never in bytes, so a cut never splits a character. Every result is
// valid UTF-8: an invalid byte of the input becomes U+FFFD, because one bad byte in a log line
// would make every snapshot undecodable for the UI. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/identity/device_identity.hpp"

namespace pelvane::ffi {

// Number of characters; each invalid byte counts as one.
std::size_t count_chars(std::string_view text);

// Every character of category Cc (U+0000..U+001F, U+007F..U+009F) becomes one blank.
std::string blank_control_characters(std::string_view text);

// The first `count` characters, or the whole text when it is not longer.
std::string truncate_characters(std::string_view text, std::size_t count);

// A text of more than `limit` characters becomes its first limit - 1 characters and "…"
// (exactly `limit` characters); a shorter one comes back unchanged. Limit 0 gives "".
std::string truncate_chars(std::string_view text, std::size_t limit);

// blank_control_characters and truncate_characters in one pass: the form of every log line.
std::string blank_and_cut(std::string_view text, std::size_t max_chars);

// Whether the code point is Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// A name another device announced, made safe to list, log and store: the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) are removed so the name cannot
// reorder the text around it, control characters become blanks, white space is trimmed at both
// ends, and an empty result becomes `short_id` (the device's 12-character short id).
std::string clean_peer_name(std::string_view name, std::string_view short_id);

// The display label of the first "platform-" word (at least 9 bytes): "macOS", "iPhone / iPad",
// "Linux", "Android", "Windows", else "Other"; "Unknown" without one.
std::string platform_label(const std::vector<std::string>& capabilities);

// The first 12 lower-case hex characters of a device id.
std::string short_device_id(const identity::DeviceId& device_id);

// A real number of bytes or bytes per second as a count: truncated, 0 for negative or NaN, the
// largest value at 2^64 and above.
std::uint64_t real_to_count(double value);

}  // namespace pelvane::ffi
