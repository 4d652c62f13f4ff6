#pragma once
// Thin helpers over the SQLite C API: owned handles, binding, stepping, transactions and
// the conversion of failures into StorageError.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelvane/base/bytes.hpp"
#include "pelvane/base/utf8.hpp"
#include "pelvane/storage/errors.hpp"

namespace pelvane::storage::detail {

// Forgets the connection's kept statements (see keep_statements) before it closes.
struct ConnectionCloser {
  void operator()(sqlite3* db) const;
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Where a failure happened decides the kind that "other" failures get: open_failed,
// migration_failed or query_failed.
enum class Phase : std::uint8_t { open, migration, operation };

// The SQLite failure recorded on the connection for result code `rc`, classified by its
// primary code: corrupt/not-a-database, constraint, otherwise by phase.
StorageError sqlite_error(sqlite3* db, int rc, Phase phase);
// A value error (missing row, wrong type, refused column) in that phase.
StorageError value_error(std::string_view message, Phase phase);
// A row mapper's refusal of one column (an operation's query_failed naming the column).
StorageError column_value_error(std::string_view column);

template <class T>
using Step = StorageResult<T>;

// Returns the error of a failed Step from the enclosing function; else binds its value.
#define STORAGE_TRY_ASSIGN(var, expr)                                   \
  auto var##_step = (expr);                                             \
  if (!var##_step) return ::pelvane::fail(std::move(var##_step).error()); \
  auto var = std::move(var##_step).value()

#define STORAGE_TRY(expr)                                          \
  do {                                                             \
    auto storage_step_ = (expr);                                   \
    if (!storage_step_) return ::pelvane::fail(std::move(storage_step_).error()); \
  } while (false)

// A prepared statement owned for one operation. SQL texts are constants; every value goes
// through a numbered parameter.
class Statement {
 public:
  static Step<Statement> prepare(sqlite3* db, std::string_view sql, Phase phase = Phase::operation);
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  // A kept statement goes back to its connection, reset and unbound.
  ~Statement();

  void bind_null(int index);
  void bind_int(int index, std::int64_t value);
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, ByteView bytes);
  void bind_optional_text(int index, const std::optional<std::string>& text);
  template <std::size_t N>
  void bind_id(int index, const std::array<std::uint8_t, N>& id) {
    bind_blob(index, ByteView(id.data(), id.size()));
  }

  // true: a row is ready; false: done. Binding failures surface here.
  Step<bool> step();
  // Steps a statement that yields no row it needs; returns sqlite3_changes.
  Step<int> run();
  void reset();

  int column_type(int index) const;
  std::int64_t column_int(int index) const;
  // nullopt when the value is not valid UTF-8.
  std::optional<std::string> column_text(int index) const;
  Bytes column_blob(int index) const;

  sqlite3_stmt* get() const { return m_stmt.get(); }

 private:
  Statement(sqlite3* db, StatementHandle stmt, Phase phase, const std::string* kept_as, std::uint64_t keeper)
      : m_db(db), m_stmt(std::move(stmt)), m_phase(phase), m_kept_as(kept_as), m_keeper(keeper) {}
  sqlite3* m_db;
  StatementHandle m_stmt;
  Phase m_phase;
  int m_bind_rc = SQLITE_OK;
  const std::string* m_kept_as = nullptr;  // its text in the connection's keep, when kept
  std::uint64_t m_keeper = 0;
};

// From now on the connection keeps every statement it prepares (up to a bound) for the next
// prepare of the same text: a store that parses its SQL once per operation spends more time
// parsing than running it. Statements of one connection are used one thread at a time.
void keep_statements(sqlite3* db);

// Runs one or more statements without parameters.
Step<void> exec(sqlite3* db, std::string_view sql, Phase phase = Phase::operation);

// BEGIN on construction by begin(); rolls back in the destructor unless committed.
// A failed COMMIT rolls back too (when SQLite left the transaction open).
class Transaction {
 public:
  enum class Kind { deferred, immediate };
  static Step<Transaction> begin(sqlite3* db, Kind kind, Phase phase = Phase::operation);
  Transaction(Transaction&& other) noexcept : m_db(other.m_db), m_phase(other.m_phase) {
    other.m_db = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Step<void> commit();

 private:
  Transaction(sqlite3* db, Phase phase) : m_db(db), m_phase(phase) {}
  sqlite3* m_db;
  Phase m_phase;
};

// Rolls back when the connection is still inside a transaction; the outcome is ignored.
void rollback_if_open(sqlite3* db);

bool fits_i64(std::uint64_t value);
bool has_nul(std::string_view text);

}  // namespace pelvane::storage::detail
