/*
 * Wraps SQLite so that failures come back as StorageError values and compiled statements are
 * reused. A connection registered with keep_statements gets a table of statements by text:
 * Statement::prepare leases from it and the Statement destructor gives the statement back. Without
 * registration, a statement is compiled for each prepare and finalized after use. Bind errors are
 * held until step reports them, and run and Transaction build on step. One lock covers the tables
 * of all connections, but not the use of a statement or connection.
 */
#include "sqlite_util.hpp"

#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace pelvane::storage::detail {

namespace {

// More distinct texts than any component prepares; a text built at run time may not be kept.
constexpr std::size_t kMaxKeptStatements = 256;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The idle statements of one connection by their text; a leased one leaves a null slot.
using IdleStatements = std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>>;

struct Keep {
  // 0 means not yet numbered; real serials start at 1.
  std::uint64_t serial = 0;
  IdleStatements idle;
};

struct Keeps {
  std::mutex lock;
  std::uint64_t next_serial = 1;
  std::unordered_map<sqlite3*, Keep> by_connection;
};

Keeps& keeps() {
  static Keeps* all = new Keeps();  // outlives every connection closed at exit
  return *all;
}

StorageErrorKind other_kind(Phase phase) {
  switch (phase) {
    case Phase::open: return StorageErrorKind::open_failed;
    case Phase::migration: return StorageErrorKind::migration_failed;
    case Phase::operation: return StorageErrorKind::query_failed;
  }
  return StorageErrorKind::query_failed;
}

}  // namespace

StorageError sqlite_error(sqlite3* db, int rc, Phase phase) {
  StorageError error;
  // Extended codes keep the primary code in the low byte: 2067, a UNIQUE violation, & 0xff is 19,
  // SQLITE_CONSTRAINT. The general path at the end stores the full code.
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      // These kinds carry nothing; SQLite's message is dropped.
      error.kind = StorageErrorKind::corrupt_database;
      return error;
    case SQLITE_CONSTRAINT:
      // A migration step reports every failure but corruption as migration_failed.
      if (phase != Phase::migration) {
        error.kind = StorageErrorKind::constraint_violation;
        return error;
      }
      break;
    default:
      break;
  }
  error.kind = other_kind(phase);
  error.sqlite_code = rc;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  error.message = message != nullptr ? message : sqlite3_errstr(rc);
  return error;
}

StorageError value_error(std::string_view message, Phase phase) {
  StorageError error;
  error.kind = other_kind(phase);
  error.message = message;
  return error;
}

StorageError column_value_error(std::string_view column) {
  StorageError error;
  error.kind = StorageErrorKind::query_failed;
  error.message = "invalid value in column " + std::string(column);
  error.column = column;
  return error;
}

// Takes the idle statements out under the lock, then finalizes them outside it and before closing.
// A Statement still leased finds its table gone and is finalized with its handle; sqlite3_close_v2
// allows this by freeing the connection only after its last statement.
void ConnectionCloser::operator()(sqlite3* db) const {
  IdleStatements idle;
  {
    auto& all = keeps();
    std::lock_guard guard(all.lock);
    if (auto found = all.by_connection.find(db); found != all.by_connection.end()) {
      idle = std::move(found->second.idle);
      all.by_connection.erase(found);
    }
  }
  for (auto& [text, stmt] : idle) sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

void keep_statements(sqlite3* db) {
  auto& all = keeps();
  std::lock_guard guard(all.lock);
  auto& keep = all.by_connection[db];
  if (keep.serial == 0) keep.serial = all.next_serial++;
}

Step<Statement> Statement::prepare(sqlite3* db, std::string_view sql, Phase phase) {
  const std::string* kept_as = nullptr;
  std::uint64_t keeper = 0;
  {
    auto& all = keeps();
    std::lock_guard guard(all.lock);
    if (auto found = all.by_connection.find(db); found != all.by_connection.end()) {
      auto& keep = found->second;
      auto slot = keep.idle.find(sql);
      // Null slots of leased statements count toward the limit too. Once it is reached, a new text
      // gets no slot and its statement is finalized after use.
      if (slot == keep.idle.end() && keep.idle.size() < kMaxKeptStatements) {
        slot = keep.idle.emplace(std::string(sql), nullptr).first;
      }
      if (slot != keep.idle.end()) {
        // The key's address stays valid as the map grows, because rehashing an unordered_map does
        // not move its elements.
        kept_as = &slot->first;
        keeper = keep.serial;
        if (slot->second != nullptr) {
          StatementHandle idle(std::exchange(slot->second, nullptr));
          return Statement(db, std::move(idle), phase, kept_as, keeper);
        }
      }
    }
  }
  // Also reached when the slot's statement is leased: the same text is compiled again, and
  // whichever copy comes back first takes the slot.
  sqlite3_stmt* raw = nullptr;
  const unsigned flags = kept_as != nullptr ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
  StatementHandle handle(raw);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc, phase));
  // SQLite reports success with a null statement for text that holds only blanks or comments.
  if (!handle) return fail(value_error("empty statement", phase));
  return Statement(db, std::move(handle), phase, kept_as, keeper);
}

Statement::~Statement() {
  // A moved-from Statement stops here, before the lock. prepare depends on this, since its own
  // temporary dies while the lock is held.
  if (!m_stmt || m_kept_as == nullptr) return;
  // Reset before it is shared again: a stepped read would otherwise hold its snapshot.
  sqlite3_reset(m_stmt.get());
  sqlite3_clear_bindings(m_stmt.get());
  auto& all = keeps();
  std::lock_guard guard(all.lock);
  auto found = all.by_connection.find(m_db);
  // The serial is checked before m_kept_as is read, because that key dies with its table. A later
  // table for the same connection address has a different serial.
  if (found == all.by_connection.end() || found->second.serial != m_keeper) return;
  auto slot = found->second.idle.find(*m_kept_as);
  if (slot != found->second.idle.end() && slot->second == nullptr) slot->second = m_stmt.release();
}

// Parameter indexes start at 1, column indexes at 0. Only the first bind error is remembered, and
// step returns it instead of running the statement.
void Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(m_stmt.get(), index);
  if (m_bind_rc == SQLITE_OK) m_bind_rc = rc;
}

void Statement::bind_int(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(m_stmt.get(), index, value);
  if (m_bind_rc == SQLITE_OK) m_bind_rc = rc;
}

void Statement::bind_text(int index, std::string_view text) {
  // A null data pointer would bind NULL instead of an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(m_stmt.get(), index, data, text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (m_bind_rc == SQLITE_OK) m_bind_rc = rc;
}

void Statement::bind_blob(int index, ByteView bytes) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  int rc = sqlite3_bind_blob64(m_stmt.get(), index, data, bytes.size(), SQLITE_TRANSIENT);
  if (m_bind_rc == SQLITE_OK) m_bind_rc = rc;
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  if (text) {
    bind_text(index, *text);
  } else {
    bind_null(index);
  }
}

Step<bool> Statement::step() {
  if (m_bind_rc != SQLITE_OK) return fail(sqlite_error(m_db, m_bind_rc, m_phase));
  int rc = sqlite3_step(m_stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(m_db, rc, m_phase));
}

// Rows are discarded. The count belongs to the latest INSERT, UPDATE or DELETE on the connection,
// so it means nothing after a statement such as BEGIN.
Step<int> Statement::run() {
  for (;;) {
    STORAGE_TRY_ASSIGN(row, step());
    if (!row) break;
  }
  return sqlite3_changes(m_db);
}

void Statement::reset() {
  sqlite3_reset(m_stmt.get());
  sqlite3_clear_bindings(m_stmt.get());
  m_bind_rc = SQLITE_OK;
}

int Statement::column_type(int index) const { return sqlite3_column_type(m_stmt.get(), index); }

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(m_stmt.get(), index);
}

std::optional<std::string> Statement::column_text(int index) const {
  const auto* data = sqlite3_column_text(m_stmt.get(), index);
  // Asked after sqlite3_column_text, so this is the length of the UTF-8 form. Copying by length
  // also keeps embedded NUL bytes.
  int size = sqlite3_column_bytes(m_stmt.get(), index);
  std::string text = data != nullptr ? std::string(reinterpret_cast<const char*>(data),
                                                   static_cast<std::size_t>(size))
                                     : std::string();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

Bytes Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt.get(), index));
  int size = sqlite3_column_bytes(m_stmt.get(), index);
  if (data == nullptr || size <= 0) return {};
  return Bytes(data, data + size);
}

Step<void> exec(sqlite3* db, std::string_view sql, Phase phase) {
  // sqlite3_exec needs a NUL-terminated batch; the texts are constants of this component.
  std::string batch(sql);
  int rc = sqlite3_exec(db, batch.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc, phase));
  return {};
}

// IMMEDIATE takes the write lock at once, while DEFERRED takes no lock until the first access.
Step<Transaction> Transaction::begin(sqlite3* db, Kind kind, Phase phase) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED", phase));
  STORAGE_TRY(stmt.run());
  return Transaction(db, phase);
}

Transaction::~Transaction() {
  if (m_db != nullptr) rollback_if_open(m_db);
}

Step<void> Transaction::commit() {
  sqlite3* db = m_db;
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, "COMMIT", m_phase));
  auto committed = stmt.run();
  // m_db stays set on failure, so the destructor still rolls back a transaction that COMMIT left
  // open, for example on SQLITE_BUSY.
  if (!committed) return fail(std::move(committed).error());
  m_db = nullptr;  // nothing left to roll back
  return {};
}

void rollback_if_open(sqlite3* db) {
  // Autocommit is 0 only inside a transaction. SQLite may already have rolled back on its own
  // after some errors, and ROLLBACK would then fail.
  if (sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// The largest value that fits is 9223372036854775807; one more would turn negative as a signed
// integer, which RowReader::u64 refuses on reading.
bool fits_i64(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace pelvane::storage::detail
