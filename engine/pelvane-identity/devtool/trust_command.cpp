// pelvane-devtool trust DIR list: prints the trust store of DIR, one entry a line.

#include <iostream>

#include "command.hpp"
#include "pelvane/identity/trust_store.hpp"

namespace {

constexpr std::string_view kUsage = "trust DIR list";

int run_trust(const pelvane::devtool::Args& args) {
  if (args.size() != 2 || args[1] != "list") return pelvane::devtool::usage_error(kUsage);
  namespace identity = pelvane::identity;
  auto store = identity::read_trust_store(std::filesystem::path(args[0]) / identity::kTrustFileName);
  if (!store) {
    const auto& error = store.error();
    std::string detail = error.detail();
    std::cout << error.code() << (detail.empty() ? "" : " ") << detail << "\n";
    return 1;
  }
  // The lines exactly as the file stores them, without the header.
  std::string text = identity::format_trust_store(*store);
  std::cout << text.substr(text.find('\n') + 1);
  return 0;
}

const bool registered = pelvane::devtool::register_command(
    {"trust", kUsage, "list the trust entries of DIR as stored", run_trust});

}  // namespace
