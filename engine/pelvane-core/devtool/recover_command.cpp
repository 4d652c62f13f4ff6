// pelvane-devtool recover: runs the start-up recovery pass over DIR/pelvane.sqlite3.

#include <filesystem>
#include <iostream>

#include "command.hpp"
#include "pelvane/core/recovery.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelvane;

constexpr std::string_view kUsage = "recover DIR";

// Prints one line per transfer the pass reports; with none it prints nothing and still returns 0.
// Refusals print their code and return 1.
int run_recover(const devtool::Args& args) {
  if (args.size() != 1) return devtool::usage_error(kUsage);
  fs::path database = fs::path(args[0]) / storage::kDatabaseFileName;
  // A directory without the database is refused here, before open_repository is called on that
  // path.
  if (!fs::exists(database)) {
    std::cout << storage::codes::open_failed << "\n";
    return 1;
  }
  auto opened = storage::open_repository(database.native());
  if (!opened) {
    std::cout << opened.error().code() << "\n";
    return 1;
  }
  core::LogSink log;
  // Log lines go to standard error, leaving standard output to the result lines and codes.
  log.line = [](std::string_view line) { std::cerr << line << "\n"; };
  auto report = core::recover_transfers(*opened, log);
  if (!report) {
    std::cout << report.error() << "\n";
    return 1;
  }
  // An entry without a code prints "none", so each line keeps the same three fields.
  for (const auto& entry : report->entries) {
    std::cout << "RECOVERY task=" << core::recovered_session_label(entry.transfer.transfer_id)
              << " disposition=" << core::recovery_disposition_name(entry.disposition)
              << " code=" << entry.code.value_or("none") << "\n";
  }
  return 0;
}

const bool registered = devtool::register_command(
    {"recover", kUsage, "run the start-up recovery pass over DIR and print one line per transfer", run_recover});

}  // namespace
