/*
 * Reads a bundle's key=value description and yields it only when its three required values pass
 * their checks. read_bundle_info bounds and validates the bytes, splits them into a map, then lets
 * bundle_identifier and plain_value judge the values; a failure at any step gives nullopt without
 * saying which. The map holds views into content, which must stay unchanged while the map is in
 * use.
 */
#include "lib/bundle_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "lib/files.hpp"
#include "lib/text.hpp"

namespace pelvane::updater {

namespace {

// "1.2.3" passes; "a/b" and also "a..b" are refused.
bool plain_value(std::string_view value) {
  return !value.empty() && value.find('/') == std::string_view::npos &&
         value.find("..") == std::string_view::npos;
}

}  // namespace

bool bundle_identifier(std::string_view text) {
  if (text.empty() || text.size() > 200 || text.find('.') == std::string_view::npos) return false;
  // Counts the characters since the last dot, so ".ab", "ab..cd" and "ab." fail while "ab.cd"
  // passes.
  std::size_t part = 0;
  for (char c : text) {
    if (c == '.') {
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
  const auto path = bundle / kBundleInfoName;
  // O_NONBLOCK keeps a FIFO from hanging the open. The type is then checked on the descriptor, so
  // it holds for the very file that is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto content = read_up_to(fd.get(), kMaxBundleInfoBytes + 1);
  if (!content || content->size() > kMaxBundleInfoBytes || !valid_utf8(*content)) return std::nullopt;

  std::string_view rest = *content;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  std::map<std::string_view, std::string_view> values;
  while (!content->empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The first "=" splits the line, so "version=1=2" has the value "1=2". Keys are not trimmed,
    // and an empty line refuses the file.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // emplace leaves an existing key alone and reports it, so a repeated key fails the file
    // instead of one value winning.
    if (!values.emplace(line.substr(0, equals), trim_blank(line.substr(equals + 1))).second)
      return std::nullopt;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  BundleInfo out;
  // A missing key yields an empty view, which the checks below refuse; unknown keys are ignored.
  out.identifier = values["identifier"];
  out.version = values["version"];
  out.executable = values["executable"];
  if (!bundle_identifier(out.identifier) || !plain_value(out.version) || !plain_value(out.executable)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace pelvane::updater
