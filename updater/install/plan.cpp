/*
 * Turns the flags of an apply request into a Plan, or into the error of the first one that fails.
 * Plan::from_flags asks for each value once, because the lookup removes what it returns;
 * absolute_path and positive treat a missing value and a malformed one alike. Paths are judged as
 * text, without touching the file system.
 */
#include "install/plan.hpp"

#include <limits>

#include "lib/flags.hpp"

namespace pelvane::updater::install {

namespace fs = std::filesystem;

namespace {

UpdateResult<fs::path> absolute_path(const FlagLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value || !value->starts_with('/')) return failure(UpdateCode::InvalidManifest);
  return fs::path(*value);
}

UpdateResult<std::uint64_t> positive(const FlagLookup& lookup, std::string_view name, std::uint64_t max) {
  auto value = lookup(name);
  auto parsed = value ? parse_decimal(*value) : std::nullopt;
  if (!parsed || *parsed == 0 || *parsed > max) return failure(UpdateCode::InvalidManifest);
  return *parsed;
}

}  // namespace

UpdateResult<Plan> Plan::from_flags(const FlagLookup& lookup) {
  Plan plan;
  // Pairs each flag with the member it fills; the order here decides which error is reported when
  // several are bad.
  for (auto [name, field] : {std::pair{"package", &plan.package}, std::pair{"app", &plan.app},
                             std::pair{"health", &plan.health}, std::pair{"work", &plan.work}}) {
    auto path = absolute_path(lookup, name);
    if (!path) return fail(path.error());
    *field = std::move(*path);
  }

  const auto platform = lookup("platform");
  if (platform == "macos")
    plan.platform = TargetPlatform::Macos;
  else if (platform == "windows")
    plan.platform = TargetPlatform::Windows;
  else if (platform == "linux")
    plan.platform = TargetPlatform::Linux;
  else
    return failure(UpdateCode::UnsupportedPlatform);

  // The upper bound keeps the cast below lossless: 4294967295 passes and 4294967296 is refused.
  auto pid = positive(lookup, "wait-pid", std::numeric_limits<std::uint32_t>::max());
  if (!pid) return fail(pid.error());
  plan.wait_pid = static_cast<std::uint32_t>(*pid);
  auto build = positive(lookup, "build", std::numeric_limits<std::uint64_t>::max());
  if (!build) return fail(build.error());
  plan.build = *build;

  const auto relaunch = lookup("relaunch");
  // An absent flag is nullopt, which equals neither string, so it is refused rather than read as
  // false.
  if (relaunch != "true" && relaunch != "false") return failure(UpdateCode::InvalidManifest);
  plan.relaunch = relaunch == "true";

  // absolute_path guarantees a slash to search for. "/w/health" passes, while "/w/health/" leaves
  // an empty name and fails.
  const std::string health = plan.health.native();
  if (health.substr(health.rfind('/') + 1) != "health") return failure(UpdateCode::InvalidManifest);
  return plan;
}

}  // namespace pelvane::updater::install
