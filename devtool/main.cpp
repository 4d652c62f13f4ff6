// pelvane-devtool: a test-only driver for one engine, with plain-text output.

#include <cctype>
#include <iostream>
#include <string_view>
#include <vector>

#include "command.hpp"

namespace {

bool asks_for_help(const pelvane::devtool::Args& args) {
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// A usage word that names a folder the command creates or opens.
bool names_folder(std::string_view word) {
  return word == "DIR" || word == "ROOT" || word.ends_with("_DIR");
}

// Whether a folder argument begins with "-": the leading words of the usage are matched to the
// arguments in order (lower-case words literally), and a folder after its option ("--recv ROOT")
// anywhere. Such a name is an option mistyped, not a folder to create.
bool folder_looks_like_option(std::string_view usage, const pelvane::devtool::Args& args) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start < usage.size();) {
    const auto end = usage.find(' ', start);
    const auto word = usage.substr(start, end == std::string_view::npos ? end : end - start);
    if (!word.empty()) words.push_back(word);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t arg = 0;
  for (std::size_t i = 1; i < words.size() && arg < args.size(); ++i) {
    const auto word = words[i];
    if (word.starts_with('[') || word.starts_with('-') || word == "|") break;
    if (std::islower(static_cast<unsigned char>(word.front())) && args[arg] != word) break;
    if (names_folder(word) && args[arg].starts_with('-')) return true;
    ++arg;
  }
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    std::string_view option = words[i];
    if (option.starts_with('[')) option.remove_prefix(1);
    std::string_view value = words[i + 1];
    while (value.ends_with(']')) value.remove_suffix(1);
    if (!option.starts_with("--") || !names_folder(value)) continue;
    for (std::size_t a = 0; a + 1 < args.size(); ++a) {
      if (args[a] == option && args[a + 1].starts_with('-')) return true;
    }
  }
  return false;
}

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
      if (asks_for_help(args)) {
        std::cout << "usage: " PELVANE_TOOL_NAME " " << command.usage << "\n    " << command.summary << "\n";
        return 0;
      }
      if (folder_looks_like_option(command.usage, args)) return pelvane::devtool::usage_error(command);
      return command.run(args);
    }
  }
  std::cerr << PELVANE_TOOL_NAME ": unknown command '" << name << "'\n";
  print_help(std::cerr);
  return 2;
}
