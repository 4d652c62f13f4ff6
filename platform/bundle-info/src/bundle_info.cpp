/*
 * Turns a bundle's small text file into a BundleInfo, or into nothing at all. The bytes are read
 * whole under a size cap, checked as UTF-8, then cut into lines whose keys and values are views
 * into that one buffer. Only at the end are the wanted values copied into strings and checked for
 * form. A failed step gives nullopt without saying which one it was.
 */
#include "pelvane/platform/bundle_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "pelvane/platform/strict_text.hpp"

namespace pelvane::platform {

namespace {

// Single dots pass, so "1.2" is plain while "7..8" is not.
bool plain_value(std::string_view value) {
  return !value.empty() && value.find('/') == std::string_view::npos &&
         value.find("..") == std::string_view::npos;
}

// The whole file when it is a regular file (never through a link) of at most max bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max) {
  // O_NOFOLLOW concerns the last path component only. O_NONBLOCK keeps the open from waiting when
  // the name is a pipe without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Asking the open descriptor, not the path, ties the check to the very file that is read below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte past max tells a file that is too large from one that just fits.
    std::string content(max + 1, '\0');
    std::size_t size = 0;
    bool failed = false;
    while (size < content.size()) {
      // A read may deliver less than asked for, so the loop goes on until end of file or a full
      // buffer.
      const ssize_t got = ::read(fd, content.data() + size, content.size() - size);
      if (got < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (got == 0) break;
      size += static_cast<std::size_t>(got);
    }
    if (!failed && size <= max) {
      content.resize(size);
      out = std::move(content);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

bool bundle_identifier(std::string_view text) {
  if (text.empty() || text.size() > 200 || text.find('.') == std::string_view::npos) return false;
  std::size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      // part counts the bytes since the last dot: "io..app" fails here at its second dot,
      // "io.app." at the final return.
      if (part == 0) return false;
      part = 0;
      continue;
    }
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
    ++part;
  }
  return part != 0;
}

std::optional<BundleInfo> read_bundle_info(const std::filesystem::path& bundle) {
  const auto content = read_small_file(bundle / kBundleInfoName, kMaxBundleInfoBytes);
  if (!content || !valid_utf8(*content)) return std::nullopt;

  std::string_view rest = *content;
  // Only one newline is dropped; a second one leaves an empty line, which has no "=" and is
  // refused.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  std::map<std::string_view, std::string_view> values;
  // The condition only keeps an empty file out of the loop; the break after the last line ends it.
  while (!content->empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // The key is not trimmed, so "version =7" sets a key other than "version". The first "="
    // splits the line, and later ones belong to the value.
    if (!values.emplace(line.substr(0, equals), trim_blank(line.substr(equals + 1))).second) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  BundleInfo out;
  // A missing key yields an empty view here, which the form checks below refuse.
  out.identifier = values["identifier"];
  out.version = values["version"];
  out.executable = values["executable"];
  // Looked up with find so that an absent key stays distinct from an empty value.
  if (const auto found = values.find("short_version"); found != values.end()) {
    out.short_version = std::string(found->second);
  }
  if (!bundle_identifier(out.identifier) || !plain_value(out.version) || !plain_value(out.executable)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace pelvane::platform
