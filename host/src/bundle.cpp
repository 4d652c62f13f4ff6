#include "bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string_view>

#include <pelvane/base/utf8.hpp>

namespace pelvane::host {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBundleInfoBytes = 65536;

std::string_view trimBlank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool plainValue(std::string_view value) {
  return !value.empty() && value.find('/') == std::string_view::npos &&
         value.find("..") == std::string_view::npos;
}

bool bundleIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 200 || text.find('.') == std::string_view::npos) return false;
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

std::optional<std::string> readSmallFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string content(kMaxBundleInfoBytes + 1, '\0');
    std::size_t size = 0;
    bool failed = false;
    while (size < content.size()) {
      const ssize_t got = ::read(fd, content.data() + size, content.size() - size);
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0) break;
      size += static_cast<std::size_t>(got);
    }
    if (!failed && size <= kMaxBundleInfoBytes) {
      content.resize(size);
      out = std::move(content);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<BundleInfo> readBundleInfo(const fs::path& bundle) {
  auto content = readSmallFile(bundle / "bundle-info");
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  std::string_view rest = *content;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  std::map<std::string_view, std::string_view> values;
  while (!content->empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (!values.emplace(line.substr(0, equals), trimBlank(line.substr(equals + 1))).second) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  BundleInfo out;
  out.identifier = values["identifier"];
  out.version = values["version"];
  out.executable = values["executable"];
  if (auto found = values.find("short_version"); found != values.end()) {
    out.short_version = std::string(found->second);
  }
  if (!bundleIdentifier(out.identifier) || !plainValue(out.version) || !plainValue(out.executable)) {
    return std::nullopt;
  }
  return out;
}

std::optional<fs::path> runningBundle() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.is_absolute()) return std::nullopt;
  const fs::path bin = exe.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  fs::path bundle = bin.parent_path();
  struct stat st {};
  if (::lstat((bundle / "bundle-info").c_str(), &st) != 0) return std::nullopt;
  return bundle;
}

std::optional<fs::path> updateHelper(const HostPaths& paths) {
  if (!paths.bundle) return std::nullopt;
  return *paths.bundle / "libexec/pelvane-update";
}

QString builtVersion() { return QStringLiteral(PELVANE_HOST_VERSION); }
QString builtBuildNumber() { return QStringLiteral(PELVANE_HOST_BUILD_NUMBER); }

}  // namespace pelvane::host
