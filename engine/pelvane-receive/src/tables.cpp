/*
 * Keeps the receive state that the sessions of one engine share: labels, storage access, settings,
 * running receives and reserved disk space. Settings, running receives and reservations each have
 * a lock of their own. Two guard types give back a claim or a reservation in their destructors, so
 * an early return releases it too. claim_receive lets one session at a time own a transfer,
 * cutting off the earlier one.
 */
#include "pelvane/receive/tables.hpp"

#include "pelvane/context/engine.hpp"

namespace pelvane::ffi {
namespace {

// What an accepted receive must leave free beside its own size.
constexpr std::uint64_t kFreeSpaceMargin = 1'073'741'824;

}  // namespace

std::shared_ptr<ReceiveTables> make_receive_tables() { return std::make_shared<ReceiveTables>(); }

ReceiveTables& receive_tables(Engine& engine) { return engine.part<ReceiveTables>(); }

// One counter serves all words: with the counter at 7, the label ends in -7 and the next call gets
// 8, whichever word it passes.
std::string next_receive_label(Engine& engine, std::string_view word) {
  const std::uint64_t n = receive_tables(engine).label_counter.fetch_add(1);
  return std::string(word) + "-" + std::to_string(n);
}

// The first call decides for good: if no repository is open then, later calls return null as well.
// Call it only once storage is open. The tables own the returned object.
core::SharedStorage* receive_storage(Engine& engine) {
  auto& tables = receive_tables(engine);
  std::call_once(tables.storage_once, [&] {
    std::lock_guard guard(engine.storage.lock);
    if (engine.storage.repository) tables.storage = std::make_unique<core::SharedStorage>(*engine.storage.repository, engine.storage.lock);
  });
  return tables.storage.get();
}

std::filesystem::path configured_receive_directory(Engine& engine) {
  auto& tables = receive_tables(engine);
  std::lock_guard guard(tables.settings_lock);
  // An empty path stands for "not configured" and selects the default folder.
  if (tables.configured_receive_directory.empty()) return engine.identity().data_dir / "received";
  return tables.configured_receive_directory;
}

void set_configured_receive_directory(Engine& engine, std::filesystem::path directory) {
  auto& tables = receive_tables(engine);
  std::lock_guard guard(tables.settings_lock);
  tables.configured_receive_directory = std::move(directory);
}

Result<std::uint64_t, std::string> query_free_space(Engine& engine, const std::filesystem::path& root) {
  std::function<Result<std::uint64_t, std::string>(const std::filesystem::path&)> query;
  {
    auto& tables = receive_tables(engine);
    std::lock_guard guard(tables.settings_lock);
    // The function is copied under the lock but run after its release, so a slow disk query does
    // not hold up the settings.
    query = tables.free_space_query;
  }
  return query ? query(root) : core::check_free_space(root);
}

void set_free_space_query_for_testing(
    Engine& engine, std::function<Result<std::uint64_t, std::string>(const std::filesystem::path&)> query) {
  auto& tables = receive_tables(engine);
  std::lock_guard guard(tables.settings_lock);
  tables.free_space_query = std::move(query);
}

ActiveReceiveGuard::~ActiveReceiveGuard() {
  auto& tables = receive_tables(*m_engine);
  {
    std::lock_guard guard(tables.active_lock);
    auto it = tables.active.find(m_wire_id);
    // A newer session may already have put its own entry under this id, and that one must stay.
    if (it != tables.active.end() && it->second == m_own) tables.active.erase(it);
  }
  // The entry is gone and the flag is set before the signal, so a waiting session that wakes finds
  // the slot free.
  m_own->ended = true;
  m_own->ended_signal.notify_all();
}

// Returns once this session owns the transfer. Each round either inserts its entry or ends the
// session that holds the slot and waits for it. When several sessions wait, one wins and the
// others go round again against that one.
asio::awaitable<std::unique_ptr<ActiveReceiveGuard>> claim_receive(Engine& engine, WireTransferId wire_id,
                                                                    std::shared_ptr<transport::ConnectionCore> connection) {
  auto& tables = receive_tables(engine);
  auto own = std::make_shared<ActiveReceive>();
  own->connection = connection;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<ActiveReceive> previous;
    {
      std::lock_guard guard(tables.active_lock);
      auto [it, inserted] = tables.active.try_emplace(wire_id, own);
      if (inserted) co_return std::make_unique<ActiveReceiveGuard>(engine, wire_id, own);
      previous = it->second;
    }
    // The earlier session still owns the part files. Its peer has reconnected, so its
    // connection is dead or about to be: cut it, and it ends at its next read or write.
    auto ticket = previous->ended_signal.subscribe(executor);
    // The ticket was taken before this test. A session that ends in between still signals the
    // ticket, so the wait cannot miss it. The table lock is free during the wait, because the
    // ending session needs it.
    if (!previous->ended) {
      if (auto earlier = previous->connection.lock()) transport::abort_connection(earlier);
      co_await ticket.wait(std::nullopt);
    }
    std::lock_guard guard(tables.active_lock);
    auto it = tables.active.find(wire_id);
    // Another waiter may have claimed the slot meanwhile; its entry is left alone and the next
    // round deals with it.
    if (it != tables.active.end() && it->second == previous) tables.active.erase(it);
  }
}

// Erases by id alone, so a guard belongs only to the session whose reservation succeeded;
// otherwise it would free another session's space.
ReservationGuard::~ReservationGuard() {
  auto& tables = receive_tables(*m_engine);
  std::lock_guard guard(tables.reservations_lock);
  tables.reservations.erase(m_wire_id);
}

// Counts the new transfer on top of all reservations, plus the margin of 1 GiB. With 2 GiB
// reserved and an offer of 3 GiB, 6 GiB must be free, and exactly 6 GiB is enough. On success the
// reservation is stored and nothing is returned.
std::optional<std::string> reserve_receive_space(Engine& engine, const WireTransferId& wire_id,
                                                 std::uint64_t total_size, std::uint64_t free_bytes) {
  auto& tables = receive_tables(engine);
  std::lock_guard guard(tables.reservations_lock);
  if (tables.reservations.count(wire_id)) return std::string("transfer.duplicate_offer");
  std::uint64_t reserved = 0;
  for (const auto& [id, bytes] : tables.reservations) {
    // A sum that overflows counts as a full disk; wrapped round, it would look small and let the
    // offer through.
    if (__builtin_add_overflow(reserved, bytes, &reserved)) return std::string("file.disk_full");
  }
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(reserved, total_size, &needed) ||
      __builtin_add_overflow(needed, kFreeSpaceMargin, &needed) || free_bytes < needed) {
    return std::string("file.disk_full");
  }
  // The check and the entry share one hold of the lock, so two offers cannot both count on the
  // same free bytes.
  tables.reservations.emplace(wire_id, total_size);
  return std::nullopt;
}

}  // namespace pelvane::ffi
