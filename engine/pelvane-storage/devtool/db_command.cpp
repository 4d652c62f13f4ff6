// pelvane-devtool db PATH: opens (creating and migrating) the engine database at PATH.
// Prints "ok user_version=N journal_mode=MODE", or the storage error with exit 1.

#include <sqlite3.h>

#include <iostream>
#include <memory>
#include <string>

#include "command.hpp"
#include "pelvane/storage/repository.hpp"

namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// The repository exposes no raw queries, so the header values are read on a second
// connection while the first one holds the database open.
std::string read_pragma(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return "?";
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return "?";
  const auto* text = sqlite3_column_text(raw, 0);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "?";
}

int run_db(const pelvane::devtool::Args& args) {
  if (args.size() != 1) return pelvane::devtool::usage_error("db PATH");
  const std::string& path = args[0];
  auto repository = pelvane::storage::open_repository(path);
  if (!repository) {
    std::cout << repository.error().describe() << "\n";
    return 1;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) {
    std::cout << "cannot reopen database: " << sqlite3_errstr(rc) << "\n";
    return 1;
  }
  std::cout << "ok user_version=" << read_pragma(raw, "PRAGMA user_version")
            << " journal_mode=" << read_pragma(raw, "PRAGMA journal_mode") << "\n";
  return 0;
}

const bool registered = pelvane::devtool::register_command(
    {"db", "db PATH", "open, check and migrate the engine database at PATH", run_db});

}  // namespace
