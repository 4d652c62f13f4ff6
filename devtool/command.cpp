/*
 * Collects subcommands in one process-wide list as they register and sorts it by name whenever it
 * is read.
 */
#include "command.hpp"

#include <algorithm>
#include <iostream>

namespace pelvane::devtool {

namespace {
// Built on first use, so registrations from other files' static initialisers find a constructed
// list.
std::vector<Command>& registry() {
  static std::vector<Command> list;
  return list;
}
}  // namespace

bool register_command(const Command& command) {
  registry().push_back(command);
  return true;
}

const std::vector<Command>& commands() {
  auto& list = registry();
  std::sort(list.begin(), list.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return list;
}

int usage_error(std::string_view usage) {
  std::cerr << "usage: " PELVANE_TOOL_NAME " " << usage << "\n";
  return 2;
}

int usage_error(const Command& command) { return usage_error(command.usage); }

}  // namespace pelvane::devtool
