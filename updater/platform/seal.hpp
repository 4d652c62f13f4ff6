#pragma once
// The bundle seal: "seal/manifest" lists every entry of the bundle (type, execute bit, size,
// BLAKE3, link target) under the bundle's identifier and the signer's public key, and
// "seal/signature" is the signer's Ed25519 signature over the manifest's bytes. An update is
// installed only when its seal verifies and names the same identifier and key as the seal of
// the installed bundle, so the installer follows whoever signs the installed application.
//
// manifest, UTF-8, each line ended by LF, fields separated by one TAB:
//   pelvane-bundle-seal  1
//   identifier  <identifier from bundle-info>
//   key  <raw public key, 64 lower-case hex>
//   then one line per entry, sorted by the bytes of its "/"-joined relative path (the bundle
//   folder itself and seal/ left out):
//   d  <path>                      a folder
//   f  <path>  <size>  <BLAKE3>    a regular file; "x" in place of "f" with the owner-execute bit
//   l  <path>  <target>            a link

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/signing.hpp"
#include "lib/update_error.hpp"

namespace pelvane::updater::platform {

inline constexpr std::string_view kSealFolder = "seal";
inline constexpr std::string_view kManifestName = "manifest";
inline constexpr std::string_view kSignatureName = "signature";
inline constexpr std::string_view kManifestMagic = "pelvane-bundle-seal\t1";
inline constexpr std::size_t kMaxManifestBytes = 64u << 20;

struct Signer {
  std::string identifier;
  PublicKey key{};
};

// Writes seal/manifest and seal/signature for the bundle folder, taking the identifier from
// its bundle-info. Io when the folder cannot be examined or the seal cannot be written;
// PlatformSignature when the bundle is not sealable: anything but folders, regular files and
// links; a set-id or sticky bit; a name or link target that is not valid UTF-8 or holds a
// byte below 0x20 or 0x7F; a path of more than kMaxBundleDepth parts; a link target that is
// absolute or leaves the bundle; bundle-info unreadable or its executable not
// an executable regular file at bin/<executable>; seal/ holding anything else.
UpdateResult<Signer> sign_bundle(const std::filesystem::path& bundle, const SigningKey& key);

// Checks a candidate bundle: a folder (lstat, absolute path) whose bundle-info is readable,
// whose seal's signature verifies under the key the manifest names, and whose tree, walked
// without following links, matches the manifest exactly. With installed, the identifier and
// key must also equal those of the installed bundle's seal, whose own signature must verify
// (its tree is not walked). Every refusal is PlatformSignature; only a failed lstat of the
// candidate is Io. Returns the candidate's signer.
UpdateResult<Signer> verify_platform_signature(const std::filesystem::path& candidate,
                                               const std::optional<std::filesystem::path>& installed);

// The manifest that sealing the bundle with this key would write (the identifier from its
// bundle-info); PlatformSignature when the bundle is not sealable.
UpdateResult<std::string> bundle_manifest(const std::filesystem::path& bundle, const PublicKey& key);

}  // namespace pelvane::updater::platform
