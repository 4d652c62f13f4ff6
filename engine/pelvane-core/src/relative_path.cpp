/*
 * Decides whether the text of a relative path can be used as a file path, and derives the part
 * file names that sit beside a destination. validate_relative_path first tests the whole text,
 * then splits it at slashes and decodes each component as UTF-8. Its rules include those of
 * Windows, so an accepted name is not tied to one platform.
 */
#include "pelvane/core/relative_path.hpp"

#include <array>

namespace pelvane::core {
namespace {

// Decodes one UTF-8 scalar value at `i`; nullopt on a malformed sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
  // The caller must pass an index inside the text. It moves past the character only on success.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte tells how many bytes follow. For C3 A9 the lead gives 3 and one more byte: 3 *
  // 64 + 0x29 = 0xE9.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + extra >= text.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF would decode to 0x2F, a slash hidden from the search
  // for '/'. Surrogates and values past the Unicode range are no characters either.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return value;
}

bool forbidden_character(char32_t c) {
  if (c < 0x20) return true;
  if (c >= 0x7F && c <= 0x9F) return true;
  switch (c) {
    case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|':
      return true;
    default:
      return false;
  }
}

// Windows reserves these device names in any case and with any extension, so "nul.txt" is refused.
// "COM1" is reserved, while "COM0" and "COM10" pass.
bool reserved_stem(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// For "in/a.txt" the hidden form is "in/.a.txt.part" and the plain one "in/a.txt.part". A path
// that ends in a slash has no file name and gives nothing.
std::optional<std::filesystem::path> sibling_part(const std::filesystem::path& destination, bool hidden) {
  std::filesystem::path name = destination.filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !is_valid_utf8(text)) return std::nullopt;
  std::string part = hidden ? "." + text + ".part" : text + ".part";
  return destination.parent_path() / part;
}

}  // namespace

std::string_view unsafe_path_reason_name(UnsafePathReason reason) {
  // Indexed by the enumerator's value, so the order here must follow the enumeration.
  static constexpr std::array<std::string_view, 10> kNames = {
      "Empty", "TooLong", "Absolute", "Traversal", "Backslash",
      "Nul", "InvalidComponent", "ReservedName", "Symlink", "OutsideRoot"};
  return kNames[static_cast<std::size_t>(reason)];
}

// Returns the components as views into path, so the caller's text must outlive them.
Result<std::vector<std::string_view>, UnsafePathReason> validate_relative_path(std::string_view path) {
  if (path.empty()) return fail(UnsafePathReason::Empty);
  if (path.size() > kMaxRelativePathBytes) return fail(UnsafePathReason::TooLong);
  if (path.front() == '/') return fail(UnsafePathReason::Absolute);
  if (path.find('\\') != std::string_view::npos) return fail(UnsafePathReason::Backslash);
  if (path.find('\0') != std::string_view::npos) return fail(UnsafePathReason::Nul);
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component comes from "a//b" or a trailing slash, as in "a/".
    if (component.empty() || component == "." || component == "..") return fail(UnsafePathReason::Traversal);
    if (component.size() > kMaxComponentBytes) return fail(UnsafePathReason::InvalidComponent);
    // Windows drops trailing dots and spaces, so "a." and "a" would name one file there.
    if (component.back() == ' ' || component.back() == '.') return fail(UnsafePathReason::InvalidComponent);
    std::size_t i = 0;
    while (i < component.size()) {
      auto c = decode_utf8(component, i);
      if (!c || forbidden_character(*c)) return fail(UnsafePathReason::InvalidComponent);
    }
    if (reserved_stem(component)) return fail(UnsafePathReason::ReservedName);
    components.push_back(component);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

std::optional<std::filesystem::path> hidden_part_path(const std::filesystem::path& destination) {
  return sibling_part(destination, true);
}

std::optional<std::filesystem::path> part_path(const std::filesystem::path& destination) {
  return sibling_part(destination, false);
}

std::uint64_t read_buffer_length(std::uint64_t size) {
  if (size == 0) return 1;
  return size < kChunkSize ? size : kChunkSize;
}

}  // namespace pelvane::core
