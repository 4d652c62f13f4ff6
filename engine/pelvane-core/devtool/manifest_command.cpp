// pelvane-devtool manifest: scans a selection the way a send does and prints the manifest.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "command.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/core/manifest.hpp"
#include "selection_args.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelvane;

constexpr std::string_view kUsage = "manifest [--link-policy ask|skip|package] [--data DIR] PATH...";

// Rejects bad arguments before touching the disk, then scans and prints. Codes and items both go
// to standard output; the exit status tells them apart.
int run_manifest(const devtool::Args& args) {
  core::LinkPolicy policy = core::LinkPolicy::Ask;
  std::optional<fs::path> data;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option given last has no value, so it fails this test and ends in the "--" branch as a
    // usage error, as in "manifest a --data".
    if (args[i] == "--link-policy" && i + 1 < args.size()) {
      auto parsed = core::devtool_support::parse_link_policy(args[++i]);
      if (!parsed) return devtool::usage_error(kUsage);
      policy = *parsed;
    } else if (args[i] == "--data" && i + 1 < args.size()) {
      data = fs::path(args[++i]);
    } else if (args[i].starts_with("--")) {
      return devtool::usage_error(kUsage);
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.empty()) return devtool::usage_error(kUsage);
  std::vector<core::SelectedEntry> selection;
  for (const auto& path : paths) selection.push_back(core::devtool_support::select_path(path));

  // Package archives need a data directory; without --data a temporary one is used and removed.
  fs::path data_dir;
  // Remembered because data_dir is filled either way, and a directory given with --data must not
  // be removed at the end.
  bool temporary = !data.has_value();
  if (data) {
    data_dir = *data;
  } else {
    std::string pattern = (fs::temp_directory_path() / "pelvane-manifest-XXXXXX").native();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real path afterwards.
    if (!::mkdtemp(pattern.data())) {
      std::cerr << "pelvane-devtool: cannot create a temporary data directory\n";
      return 1;
    }
    data_dir = pattern;
  }
  auto scanned = core::scan_manifest(selection, policy, data_dir, std::nullopt, [] { return false; });
  // A failed scan sets the status instead of returning, so that the temporary directory is still
  // removed below.
  int status = 0;
  if (!scanned) {
    const auto& failure = scanned.error();
    std::cout << failure.code << "\n";
    if (failure.summary) {
      for (const auto& p : failure.summary->packages) std::cout << "package " << p << "\n";
      for (const auto& l : failure.summary->loose_links) std::cout << "link " << l << "\n";
      std::cout << "omitted " << failure.summary->omitted << "\n";
    }
    status = 1;
  } else {
    // The path comes last, so spaces in it do not shift the other fields; "-" keeps the hash
    // column filled when an item has none.
    for (const auto& item : scanned->items) {
      std::cout << to_hex(item.file_id) << " " << item.size << " " << item.modified_ms << " "
                << (item.content_hash ? to_hex(*item.content_hash) : std::string("-")) << " " << item.relative_path
                << "\n";
    }
    std::cout << "digest " << to_hex(core::compute_manifest_digest(scanned->items)) << "\n";
  }
  if (temporary) {
    // The error_code form keeps a failed removal from throwing or changing the exit status.
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }
  return status;
}

// Registration happens as this constant is initialised, so no other code has to name the command.
const bool registered = devtool::register_command(
    {"manifest", kUsage, "scan PATHs as a send selection and print the manifest and its digest", run_manifest});

}  // namespace
