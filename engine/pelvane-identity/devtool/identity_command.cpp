// pelvane-devtool identity DIR: loads or creates the device identity in DIR.

#include <iostream>

#include "command.hpp"
#include "pelvane/identity/device_identity.hpp"

namespace {

constexpr std::string_view kUsage = "identity DIR";

// Returns 0 after printing the id and 1 when the identity can't be loaded or created.
int run_identity(const pelvane::devtool::Args& args) {
  if (args.size() != 1) return pelvane::devtool::usage_error(kUsage);
  namespace identity = pelvane::identity;
  auto loaded = identity::load_or_create_identity(std::filesystem::path(args[0]) / identity::kIdentityFileName);
  if (!loaded) {
    const auto& error = loaded.error();
    // The detail may be empty; the separating space is then left out too, so the line holds just
    // the code.
    std::string detail = error.detail();
    std::cout << error.code() << (detail.empty() ? "" : " ") << detail << "\n";
    return 1;
  }
  std::cout << identity::hex_encode(loaded->device_id()) << "\n";
  return 0;
}

// Initialising this constant registers the command before main starts, so no other code has to
// call into this file.
const bool registered = pelvane::devtool::register_command(
    {"identity", kUsage, "load or create the device identity in DIR and print its device id", run_identity});

}  // namespace
