/*
 * Builds, checks and signs the record that describes one package. sign_command reads the key,
 * takes the package's size and digest from the file or from flags, fills the other fields in a
 * fixed order and hands the record to sign. There it is validated and encoded once, and the
 * signature covers a fixed prefix followed by exactly the bytes that are stored. Nothing is
 * written until the flags are used up and signing has succeeded.
 */
#include "lib/release.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "lib/files.hpp"
#include "lib/package_digest.hpp"

namespace pelvane::updater {

namespace {

constexpr std::array<std::string_view, 2> kEnvironments = {"test", "production"};
constexpr std::array<std::string_view, 7> kTargets = {"macos-x64",    "macos-arm64", "macos-universal",
                                                      "windows-x64",  "linux-x64",   "linux-arm64",
                                                      "android-arm64"};
constexpr std::array<std::string_view, 2> kChannels = {"beta", "stable"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view text) {
  // The comparison is exact, so "Stable" is not "stable".
  return std::find(values.begin(), values.end(), text) != values.end();
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Splits at every separator, empty parts included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    // For the last part, at is npos and substr takes the whole rest. "a//b" gives "a", "" and "b";
    // host_label and path_segment both refuse the empty part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// One label of a host name: "a-b" passes, "-a" and "a-" fail. A colon and "@" are outside the set,
// which is what keeps ports and user parts out of package_url.
bool host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!ascii_alnum(label.front()) || !ascii_alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

// "%", "?" and "#" are outside the set, so escapes, queries and fragments fail here. "." and ".."
// consist of allowed characters and need their own test.
bool path_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 255 || segment == "." || segment == "..") return false;
  return std::all_of(segment.begin(), segment.end(),
                     [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

// Reads flags one after another and keeps the first failure; reads after it do nothing.
class FlagsInOrder {
 public:
  explicit FlagsInOrder(FlagMap& flags) : m_flags(flags) {}

  void text(std::string_view name, std::string& field) {
    if (m_failed) return;
    if (auto value = take(m_flags, name))
      field = std::move(*value);
    else
      set(value.error());
  }
  void count(std::string_view name, std::uint64_t& field) {
    if (m_failed) return;
    if (auto value = number(m_flags, name))
      field = *value;
    else
      set(value.error());
  }
  // The value just read must pass this check.
  void require(bool valid) {
    // An earlier failure stays the result: when withdrawn is missing its text is empty, and the
    // check that follows must not replace the error from take.
    if (!m_failed && !valid) set(UpdateError(UpdateCode::InvalidManifest));
  }
  bool failed() const { return m_failed; }
  const UpdateError& error() const { return m_error; }

 private:
  void set(const UpdateError& error) {
    m_error = error;
    m_failed = true;
  }

  // Refers to the caller's map, which must outlive this object and loses each flag read through
  // it.
  FlagMap& m_flags;
  UpdateError m_error;
  bool m_failed = false;
};

// The format is judged first, so a record with another schema version or with requirements is
// Incompatible whatever its other fields hold. minimum_build may be 0 but not above build, and the
// auxiliary digest is either absent or 32 bytes long.
UpdateResult<void> validate(const wire::Release& r) {
  if (r.schema_version != 1 || !r.requirements.empty()) return failure(UpdateCode::Incompatible);
  const bool valid = r.app_id == "pelvane" && one_of(kEnvironments, r.environment) &&
                     one_of(kTargets, r.target) && one_of(kChannels, r.channel) && identifier(r.key_id) &&
                     identifier(r.version) && r.sequence != 0 && r.build != 0 && r.minimum_build <= r.build &&
                     r.rollout <= 10000 && r.package_size >= 1 && r.package_size <= kMaxPackageBytes &&
                     r.package_blake3.size() == 32 &&
                     (r.auxiliary_digest.empty() || r.auxiliary_digest.size() == 32) && package_url(r.url);
  if (!valid) return failure(UpdateCode::InvalidManifest);
  return {};
}

}  // namespace

// Unlike path_segment this accepts "." and "..", so a text that passes is not thereby fit to be a
// file name.
bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

bool package_url(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme) || text.size() > 2048) return false;
  text.remove_prefix(kScheme.size());
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, slash);
  const std::string_view path = text.substr(slash + 1);
  if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  const auto labels = split(host, '.');
  if (!std::all_of(labels.begin(), labels.end(), host_label)) return false;
  if (std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    return false;
  }
  if (path.empty()) return false;
  const auto segments = split(path, '/');
  return std::all_of(segments.begin(), segments.end(), path_segment);
}

UpdateResult<Bytes> sign(const wire::Release& release, const SigningKey& key) {
  if (auto valid = validate(release); !valid) return fail(valid.error());
  wire::SignedRelease out;
  out.release = release.encode();
  if (out.release.size() > kMaxReleaseBytes) return failure(UpdateCode::Limit);
  // The prefix has an explicit length, so its closing zero byte is copied too and stands between
  // the label and the record.
  Bytes message(kReleaseSigningPrefix.begin(), kReleaseSigningPrefix.end());
  message.insert(message.end(), out.release.begin(), out.release.end());
  const Signature signature = key.sign(message);
  out.signature.assign(signature.begin(), signature.end());
  return out.encode();
}

UpdateResult<void> sign_command(FlagMap& flags) {
  auto key_path = take(flags, "key");
  if (!key_path) return fail(key_path.error());
  auto key = read_signing_key(*key_path);
  if (!key) return fail(key.error());

  wire::Release r;
  // Measuring the file replaces the two package flags. If they are given as well, they stay in the
  // map and make the test for leftover flags fail.
  if (auto package = flags.lookup("package")) {
    Fd fd(::open(package->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return io_failure();
    auto digest = package_digest(fd.get());
    if (!digest) return fail(digest.error());
    r.package_size = digest->size;
    r.package_blake3.assign(digest->blake3.begin(), digest->blake3.end());
  } else {
    auto size = number(flags, "package-size");
    if (!size) return fail(size.error());
    auto blake3 = take(flags, "package-blake3");
    if (!blake3) return fail(blake3.error());
    auto digest = digest_hex(*blake3);
    if (!digest) return fail(digest.error());
    // The range of a size given by flag is checked later, by validate inside sign.
    r.package_size = *size;
    r.package_blake3.assign(digest->begin(), digest->end());
  }

  // The remaining flags, in their order; the first missing or invalid one is the result.
  FlagsInOrder in(flags);
  std::string output;
  std::uint64_t rollout = 0;
  std::string withdrawn;
  in.text("output", output);
  in.text("environment", r.environment);
  in.text("key-id", r.key_id);
  in.text("target", r.target);
  in.text("channel", r.channel);
  in.count("sequence", r.sequence);
  in.count("build", r.build);
  in.text("version", r.version);
  in.count("minimum-build", r.minimum_build);
  in.count("published-at", r.published_at);
  in.count("expires-at", r.expires_at);
  in.text("url", r.url);
  in.count("rollout", rollout);
  // The record's field has 32 bits: without this test 4294967296 would be cast to 0 and pass
  // validate.
  in.require(rollout <= std::numeric_limits<std::uint32_t>::max());
  in.text("withdrawn", withdrawn);
  in.require(withdrawn == "true" || withdrawn == "false");
  if (in.failed()) return fail(in.error());
  if (!flags.empty()) return failure(UpdateCode::InvalidManifest);

  r.schema_version = 1;
  r.app_id = "pelvane";
  r.rollout = static_cast<std::uint32_t>(rollout);
  r.withdrawn = withdrawn == "true";
  auto signed_record = sign(r, *key);
  if (!signed_record) return fail(signed_record.error());
  return write_new_file(output, *signed_record);
}

}  // namespace pelvane::updater
