#pragma once
// Subcommand registry of pelvane-devtool. Each subcommand lives in its own source file
// beside the component it drives and registers itself at start-up:
//
//   static const bool registered = pelvane::devtool::register_command(
//       {"identity", "identity DIR", "load or create the identity in DIR", run_identity});
//
// A subcommand prints plain text to stdout and returns the exit status: 0 on success,
// 1 on a refused input, 2 on a usage error.

#include <string>
#include <string_view>
#include <vector>

// The same registry and main serve pelvane-uitool, built with its own name.
#ifndef PELVANE_TOOL_NAME
#define PELVANE_TOOL_NAME "pelvane-devtool"
#endif

namespace pelvane::devtool {

using Args = std::vector<std::string>;  // arguments after the subcommand name

struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  int (*run)(const Args& args);
};

bool register_command(const Command& command);
const std::vector<Command>& commands();

// Prints "usage: <tool> <usage>" to stderr and returns 2.
int usage_error(const Command& command);
int usage_error(std::string_view usage);

}  // namespace pelvane::devtool
