// pelvane-devtool: a test-only driver for one engine, with plain-text output.

#include <iostream>
#include <string_view>

#include "command.hpp"

namespace {

void print_help(std::ostream& out) {
  out << "usage: " PELVANE_TOOL_NAME " <command> [arguments]\n\ncommands:\n";
  for (const auto& command : pelvane::devtool::commands()) {
    out << "  " << command.usage << "\n      " << command.summary << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_help(std::cerr);
    return 2;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_help(std::cout);
    return 0;
  }
  for (const auto& command : pelvane::devtool::commands()) {
    if (command.name == name) {
      pelvane::devtool::Args args(argv + 2, argv + argc);
      return command.run(args);
    }
  }
  std::cerr << PELVANE_TOOL_NAME ": unknown command '" << name << "'\n";
  print_help(std::cerr);
  return 2;
}
