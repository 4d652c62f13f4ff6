/*
 * Turns one argument list into one subcommand run and a single line of result text. run treats the
 * first argument as the subcommand's name and parses the rest into a FlagMap, which the chosen
 * function draws its flags from. Looking a flag up takes it out of the map, so the check for an
 * empty map refuses leftovers, and it comes before a package is installed or a bundle sealed.
 * Failures travel up as UpdateResult errors.
 */
#include "program.hpp"

#include <fcntl.h>

#include <span>

#include "install/apply.hpp"
#include "lib/files.hpp"
#include "lib/flags.hpp"
#include "lib/package_digest.hpp"
#include "lib/release.hpp"
#include "platform/seal.hpp"

namespace pelvane::updater {

namespace {

UpdateResult<std::string> apply_command(FlagMap& flags, install::Clock& clock) {
  auto plan = install::Plan::from_flags([&](std::string_view name) { return flags.lookup(name); });
  if (!plan) return fail(plan.error());
  if (!flags.empty()) return failure(UpdateCode::InvalidManifest);
  if (auto applied = install::apply(*plan, clock); !applied) return fail(applied.error());
  return "installed build " + std::to_string(plan->build);
}

UpdateResult<std::string> digest_command(FlagMap& flags) {
  auto package = take(flags, "package");
  if (!package) return fail(package.error());
  if (!flags.empty()) return failure(UpdateCode::InvalidManifest);
  Fd fd(::open(package->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_failure();
  auto digest = package_digest(fd.get());
  if (!digest) return fail(digest.error());
  // A package of 3 bytes gives "3 " followed by its BLAKE3 in lower-case hex.
  return std::to_string(digest->size) + " " + lower_hex(digest->blake3);
}

UpdateResult<std::string> sign_bundle_command(FlagMap& flags) {
  auto key_path = take(flags, "key");
  if (!key_path) return fail(key_path.error());
  auto key = read_signing_key(*key_path);
  if (!key) return fail(key.error());
  auto bundle = take(flags, "bundle");
  if (!bundle) return fail(bundle.error());
  if (!flags.empty()) return failure(UpdateCode::InvalidManifest);
  if (auto sealed = platform::sign_bundle(*bundle, *key); !sealed) return fail(sealed.error());
  return std::string("signed");
}

UpdateResult<std::string> verify_bundle_command(FlagMap& flags) {
  auto bundle = take(flags, "bundle");
  if (!bundle) return fail(bundle.error());
  // Stays empty without --installed; the bundle is then checked against its own seal alone, and
  // any identifier and key are accepted.
  std::optional<std::filesystem::path> installed;
  if (auto value = flags.lookup("installed")) installed = *value;
  if (!flags.empty()) return failure(UpdateCode::InvalidManifest);
  auto signer = platform::verify_platform_signature(*bundle, installed);
  if (!signer) return fail(signer.error());
  return "verified identifier=" + signer->identifier + " key=" + lower_hex(signer->key);
}

}  // namespace

UpdateResult<std::string> run(std::vector<std::string> arguments, const install::Environment& environment,
                              install::Clock& clock) {
  if (arguments.empty()) {
    auto path = install::linux_handoff_path(environment);
    if (!path) return failure(UpdateCode::InvalidManifest);
    auto taken = install::take_handoff(*path);
    if (!taken) return fail(taken.error());
    arguments = std::move(*taken);
  }
  auto flags = FlagMap::parse(std::span<const std::string>(arguments).subspan(1));
  if (!flags) return fail(flags.error());

  // A reference into arguments, so it is bound after the hand-off may have replaced the vector,
  // which must then stay unchanged until the dispatch ends.
  const std::string& command = arguments.front();
  if (command == "apply") return apply_command(*flags, clock);
  if (command == "digest") return digest_command(*flags);
  if (command == "sign") {
    // The record sign_command returns is dropped; success is reported by the fixed word alone.
    if (auto signed_record = sign_command(*flags); !signed_record) return fail(signed_record.error());
    return std::string("signed");
  }
  if (command == "sign-bundle") return sign_bundle_command(*flags);
  if (command == "verify-bundle") return verify_bundle_command(*flags);
  return failure(UpdateCode::InvalidManifest);
}

}  // namespace pelvane::updater
