#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pelvane/storage/migrations.hpp"
#include "repository_impl.hpp"

namespace pelvane::storage {

namespace detail {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr mode_t kOwnerOnly = 0600;

StorageError open_error(std::string message) {
  return value_error(message, Phase::open);
}

// Creates a missing database file owner-only before SQLite opens it. SQLite gives the
// "-wal" and "-shm" files the mode of the database file, so they follow.
StorageResult<void> create_owner_only(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
  if (fd < 0) {
    if (errno == EEXIST) return {};  // an existing file is left as it is
    return fail(open_error("cannot create database file: " + std::string(std::strerror(errno))));
  }
  // The umask may have narrowed or the mode argument been ignored; set it exactly.
  int rc = ::fchmod(fd, kOwnerOnly);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    return fail(open_error("cannot set database file mode: " + std::string(std::strerror(saved))));
  }
  return {};
}

// Companions of a database that another program created with wider modes are narrowed;
// they hold the same private records as the database itself.
void narrow_companion(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if ((info.st_mode & 0077) != 0) ::chmod(path.c_str(), info.st_mode & 0700);
}

StorageResult<void> set_pragma(sqlite3* db, std::string_view sql) {
  return exec(db, sql, Phase::open);
}

}  // namespace

StorageResult<void> configure_connection(sqlite3* db) {
  int rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc, Phase::open));
  STORAGE_TRY(set_pragma(db, "PRAGMA foreign_keys = 1"));
  STORAGE_TRY(set_pragma(db, "PRAGMA journal_mode = WAL"));
  STORAGE_TRY(set_pragma(db, "PRAGMA synchronous = FULL"));
  STORAGE_TRY(set_pragma(db, "PRAGMA wal_autocheckpoint = 500"));
  return {};
}

StorageResult<void> check_integrity(sqlite3* db) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, "PRAGMA quick_check", Phase::open));
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row || stmt.column_type(0) != SQLITE_TEXT) {
    return fail(open_error("quick_check yielded no text"));
  }
  auto answer = stmt.column_text(0);
  if (!answer || *answer != "ok") {
    StorageError error;
    error.kind = StorageErrorKind::corrupt_database;
    return fail(std::move(error));
  }
  return {};
}

}  // namespace detail

StorageResult<Repository> open_repository(std::string_view path) {
  using namespace detail;
  if (has_nul(path)) return fail(open_error("database path contains a NUL byte"));
  const std::string file(path);
  STORAGE_TRY(create_owner_only(file));

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, kOpenFlags, nullptr);
  ConnectionHandle db(raw);  // closed on every failure path below
  if (rc != SQLITE_OK) return fail(sqlite_error(raw, rc, Phase::open));
  sqlite3_extended_result_codes(raw, 1);

  STORAGE_TRY(configure_connection(raw));
  STORAGE_TRY(check_integrity(raw));
  STORAGE_TRY(run_migrations(raw));
  STORAGE_TRY(check_integrity(raw));

  keep_statements(raw);
  narrow_companion(file + "-wal");
  narrow_companion(file + "-shm");

  auto impl = std::make_unique<Repository::Impl>();
  impl->db = std::move(db);
  return Repository(std::move(impl));
}

Repository::Repository(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Repository::Repository(Repository&&) noexcept = default;
Repository& Repository::operator=(Repository&&) noexcept = default;
Repository::~Repository() = default;

}  // namespace pelvane::storage
