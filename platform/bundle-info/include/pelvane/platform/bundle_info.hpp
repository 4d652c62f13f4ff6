#pragma once
// The bundle's "bundle-info" file: UTF-8 "key=value" lines naming the bundle's identifier,
// version (its build number), short version and executable ("bin/<executable>").

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelvane::platform {

inline constexpr std::string_view kBundleInfoName = "bundle-info";
inline constexpr std::size_t kMaxBundleInfoBytes = 65536;

struct BundleInfo {
  std::string identifier;
  std::string version;  // the build number
  std::optional<std::string> short_version;
  std::string executable;
};

// Reads <bundle>/bundle-info, a regular file (a link is not followed) of at most
// kMaxBundleInfoBytes. Unreadable (nullopt): not UTF-8, a line without "=", a key given twice,
// one of identifier, version and executable missing or not in its form. Values are trimmed of
// white space; the identifier is in bundle_identifier's form, version and executable are
// non-empty and hold neither "/" nor "..". short_version is optional and free.
std::optional<BundleInfo> read_bundle_info(const std::filesystem::path& bundle);

// 1 to 200 bytes with at least one "."; every "."-separated part non-empty and made of ASCII
// letters, digits and "-".
bool bundle_identifier(std::string_view text);

}  // namespace pelvane::platform
