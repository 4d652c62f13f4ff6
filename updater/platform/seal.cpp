/*
 * Signs a bundle's folder tree and later checks that the tree still matches. bundle_manifest turns
 * the tree into a text: a header with the format, identifier and key, then one line per entry,
 * sorted by path. sign_bundle signs that text and stores it with the signature in seal/, which the
 * text leaves out. verify_platform_signature checks the stored signature, compares the signer with
 * an installed bundle when one is given, and rebuilds the text from the files, which must equal
 * the stored one byte for byte.
 */
#include "platform/seal.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include <pelvane/platform/bundle_info.hpp>

#include "lib/files.hpp"
#include "lib/package_digest.hpp"
#include "lib/text.hpp"

namespace pelvane::updater::platform {

namespace fs = std::filesystem;
using pelvane::platform::bundle_identifier;
using pelvane::platform::read_bundle_info;

namespace {

constexpr std::string_view kIdentifierField = "identifier\t";
constexpr std::string_view kKeyField = "key\t";

Failure<UpdateError> refused() { return failure(UpdateCode::PlatformSignature); }

// path is the sort key; text is the finished manifest line, newline included.
struct Line {
  std::string path;
  std::string text;
};

// Lists and describes a bundle's tree without following links. One 1 MiB buffer hashes files.
class Walker {
 public:
  explicit Walker(std::vector<Line>& lines) : m_lines(lines), m_buffer(kDigestChunkBytes) {}

  // Describes everything in the folder open at dir, whose relative path is prefix ("" for the
  // bundle itself, where seal/ is left out) of depth parts.
  bool walk(int dir, const std::string& prefix, std::size_t depth) {
    std::vector<std::string> names;
    if (!list_folder(dir, names)) return false;
    for (const std::string& name : names) {
      // seal/ holds the manifest and cannot be listed in it; open_seal limits what may lie there
      // instead. Only the top level is skipped, so a deeper folder of that name is listed.
      if (prefix.empty() && name == kSealFolder) continue;
      // clean_name also refuses tabs and newlines, which separate the manifest's fields and lines.
      // A path may have 128 parts, and the recursion keeps one folder open per level.
      if (!clean_name(name) || depth + 1 > kMaxBundleDepth) return false;
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      // Of the mode, the manifest records only the owner's execute bit, so these bits would go
      // unnoticed in a later comparison.
      if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) return false;
      if (S_ISDIR(st.st_mode)) {
        m_lines.push_back({path, "d\t" + path + "\n"});
        Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child || !walk(child.get(), path, depth + 1)) return false;
      } else if (S_ISREG(st.st_mode)) {
        std::uint64_t size = 0;
        Digest digest{};
        if (!hash(dir, name, size, digest)) return false;
        const char* type = (st.st_mode & S_IXUSR) ? "x\t" : "f\t";
        m_lines.push_back(
            {path, type + path + "\t" + std::to_string(size) + "\t" + lower_hex(digest) + "\n"});
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        // readlinkat cuts a long target without an error, so a full buffer may hold only part of
        // it.
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return false;
        target.resize(static_cast<std::size_t>(length));
        // depth is that of the folder holding the link: in bin/ it is 1, so "../lib/a" stays
        // inside, while the same target at the top level is refused.
        if (!clean_name(target) || !target_stays_inside(target, depth)) return false;
        m_lines.push_back({path, "l\t" + path + "\t" + target + "\n"});
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  bool hash(int dir, const std::string& name, std::uint64_t& size, Digest& digest) {
    // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since fstatat; fstat
    // then checks the type of what was really opened.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (;;) {
      const ssize_t got = ::read(fd.get(), m_buffer.data(), m_buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) break;
      // Counted from the bytes read, not taken from st_size, so size and digest describe the same
      // data.
      size += static_cast<std::uint64_t>(got);
      blake3_hasher_update(&hasher, m_buffer.data(), static_cast<std::size_t>(got));
    }
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return true;
  }

  std::vector<Line>& m_lines;
  std::vector<std::uint8_t> m_buffer;
};

// Opens seal/ of a bundle: a folder (not a link) holding nothing but the manifest and the
// signature, each a regular file. A missing seal/ is an invalid Fd.
UpdateResult<Fd> open_seal(const fs::path& bundle) {
  Fd seal(::open((bundle / kSealFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!seal) {
    // sign_bundle takes this empty result as a cue to create the folder; read_verified_seal
    // refuses it.
    if (errno == ENOENT) return Fd();
    return refused();
  }
  std::vector<std::string> names;
  if (!list_folder(seal.get(), names)) return refused();
  // Either file may be missing here, so a half-written folder can be signed again;
  // read_verified_seal insists on both.
  for (const std::string& name : names) {
    struct stat st {};
    if ((name != kManifestName && name != kSignatureName) ||
        ::fstatat(seal.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return refused();
    }
  }
  return seal;
}

UpdateResult<std::string> read_in(int dir, std::string_view name, std::size_t max) {
  Fd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return refused();
  auto content = read_up_to(fd.get(), max + 1);
  if (!content || content->size() > max) return refused();
  return std::move(*content);
}

struct Seal {
  std::string manifest;
  std::string signature;
  Signer signer;
};

// Reads a bundle's seal and checks its signature over the manifest under the key it names.
UpdateResult<Seal> read_verified_seal(const fs::path& bundle) {
  auto folder = open_seal(bundle);
  if (!folder || !*folder) return refused();
  Seal seal;
  auto manifest = read_in(folder->get(), kManifestName, kMaxManifestBytes);
  auto signature = read_in(folder->get(), kSignatureName, 64);
  if (!manifest || !signature || signature->size() != 64) return refused();
  seal.manifest = std::move(*manifest);
  seal.signature = std::move(*signature);

  // The header: the format line, the identifier and the key.
  std::string_view rest = seal.manifest;
  std::string_view header[3];
  for (auto& line : header) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return refused();
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  if (header[0] != kManifestMagic || !header[1].starts_with(kIdentifierField) ||
      !header[2].starts_with(kKeyField)) {
    return refused();
  }
  seal.signer.identifier = std::string(header[1].substr(kIdentifierField.size()));
  const std::string_view key_hex = header[2].substr(kKeyField.size());
  auto key = digest_hex(key_hex);
  // digest_hex takes either letter case, so converting back refuses upper-case digits and leaves
  // one spelling per key.
  if (!bundle_identifier(seal.signer.identifier) || !key || lower_hex(*key) != key_hex) return refused();
  seal.signer.key = *key;
  // The key comes from the manifest being checked, so success shows only that the named key signed
  // it. The comparison with the installed bundle's signer is made in verify_platform_signature.
  if (!verify_ed25519(seal.signer.key, as_bytes(seal.manifest), as_bytes(seal.signature))) return refused();
  return seal;
}

}  // namespace

UpdateResult<std::string> bundle_manifest(const fs::path& bundle, const PublicKey& key) {
  auto info = read_bundle_info(bundle);
  if (!info) return refused();
  Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return refused();
  std::vector<Line> lines;
  if (!Walker(lines).walk(root.get(), "", 0)) return refused();
  // Byte order of the whole path makes the text independent of the order of listing: "lib.x" comes
  // between "lib" and "lib/a", because "." is below "/". The search below relies on the same
  // order.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.path < b.path; });

  // The executable must be an executable regular file of the manifest.
  const std::string executable = "bin/" + info->executable;
  auto found = std::lower_bound(lines.begin(), lines.end(), executable,
                                [](const Line& line, const std::string& path) { return line.path < path; });
  // lower_bound gives the first path not below the one sought, so equality still has to be tested.
  // A folder, a link or a file without the execute bit has another type letter and is refused.
  if (found == lines.end() || found->path != executable || !found->text.starts_with("x\t")) return refused();

  std::string out;
  out.append(kManifestMagic).append("\n");
  out.append(kIdentifierField).append(info->identifier).append("\n");
  out.append(kKeyField).append(lower_hex(key)).append("\n");
  for (const Line& line : lines) out += line.text;
  return out;
}

UpdateResult<Signer> sign_bundle(const fs::path& bundle, const SigningKey& key) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return io_failure();
  if (!S_ISDIR(st.st_mode)) return refused();
  // Done before anything is written, so a seal/ with other entries in it is refused and left as it
  // is.
  auto existing = open_seal(bundle);
  if (!existing) return fail(existing.error());

  auto manifest = bundle_manifest(bundle, key.public_key());
  if (!manifest) return fail(manifest.error());
  const Signature signature = key.sign(as_bytes(*manifest));

  Fd seal = std::move(*existing);
  if (!seal) {
    if (::mkdir((bundle / kSealFolder).c_str(), 0755) != 0) return io_failure();
    seal = Fd(::open((bundle / kSealFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!seal) return io_failure();
  }
  // Both files are overwritten in place, manifest first. An interruption can leave a changed
  // manifest beside the old signature, which then fails verification until the bundle is signed
  // again.
  for (const auto& [name, bytes] :
       {std::pair{kManifestName, as_bytes(*manifest)}, std::pair{kSignatureName, ByteView(signature)}}) {
    Fd fd(::openat(seal.get(), std::string(name).c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return io_failure();
    if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
    if (::fsync(fd.get()) != 0 || fd.close() != 0) return io_failure();
  }
  if (::fsync(seal.get()) != 0) return io_failure();

  Signer out;
  out.identifier = read_bundle_info(bundle)->identifier;
  out.key = key.public_key();
  return out;
}

// A candidate that lstat cannot find is Io; a link, a relative path or a failed check of the seal
// or tree is PlatformSignature.
UpdateResult<Signer> verify_platform_signature(const fs::path& candidate,
                                               const std::optional<fs::path>& installed) {
  if (installed && !installed->is_absolute()) return refused();
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) return io_failure();
  if (!S_ISDIR(st.st_mode) || !candidate.is_absolute()) return refused();

  auto seal = read_verified_seal(candidate);
  if (!seal) return fail(seal.error());
  if (installed) {
    if (!is_folder(*installed)) return refused();
    // The installed bundle serves only to name the expected signer: its seal is verified, but its
    // files are not walked.
    auto expected = read_verified_seal(*installed);
    if (!expected || expected->signer.identifier != seal->signer.identifier ||
        expected->signer.key != seal->signer.key) {
      return refused();
    }
  }
  // Rebuilding the manifest from the tree checks every entry, the identifier and the executable.
  auto manifest = bundle_manifest(candidate, seal->signer.key);
  if (!manifest || *manifest != seal->manifest) return refused();
  return std::move(seal->signer);
}

}  // namespace pelvane::updater::platform
