#pragma once
// The engine's receive tables: the label counter, the disk space promised to accepted
// receives, the one-shot replies that waiting sessions park for the user's offer and conflict
// decisions, and the receive running per wire transfer id. Each table has its own lock, held
// for one operation; none is held across a wait.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/one_shot.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/shared_storage.hpp"
#include "pelvane/identity/proof.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/transport/connection.hpp"
#include "pelvane/transport/signal.hpp"

namespace pelvane::ffi {

class Engine;

// The user's answer to an offer, or the sender's withdrawal of it.
struct OfferDecision {
  bool accepted = false;
  core::ConflictPolicy policy = core::ConflictPolicy::Ask;
  std::optional<std::string> refusal_code;  // "identity.device_blocked" for a block
  bool withdrawn = false;                   // the sender cancelled or left before anyone decided
};

// The refusal of a blocked sender's offer.
inline OfferDecision blocked_refusal() {
  OfferDecision refusal;
  refusal.policy = core::ConflictPolicy::Rename;
  refusal.refusal_code = "identity.device_blocked";
  return refusal;
}

// The reply a pending offer waits on, with who offered it: a block reaches every waiting offer
// of its sender.
struct OfferReply : OneShot<OfferDecision> {
  identity::VerifiedPeer sender;
  std::string sender_name;
};
// The user's answer to one name conflict.
enum class ConflictChoice : std::uint8_t { overwrite = 0, skip = 1, rename = 2 };
using ConflictReply = OneShot<ConflictChoice>;

template <class Reply>
using WaiterMap = std::map<std::string, std::shared_ptr<Reply>, std::less<>>;

// A reply parked under its key while a session waits. However the wait ends, the entry goes
// and, when no decision took it first, so does the prompt (`withdraw`, called with no waiter
// lock held).
template <class Reply>
class ParkedReply {
 public:
  ParkedReply(std::mutex& lock, WaiterMap<Reply>& map, std::string key, std::shared_ptr<Reply> reply,
              std::function<void(const std::string& key)> withdraw)
      : m_lock(lock), m_map(map), m_key(std::move(key)), m_reply(std::move(reply)), m_withdraw(std::move(withdraw)) {
    std::lock_guard guard(m_lock);
    m_map.insert_or_assign(m_key, m_reply);
  }
  ParkedReply(const ParkedReply&) = delete;
  ParkedReply& operator=(const ParkedReply&) = delete;
  ~ParkedReply() {
    bool removed = false;
    {
      std::lock_guard guard(m_lock);
      auto it = m_map.find(m_key);
      if (it != m_map.end() && it->second == m_reply) {
        m_map.erase(it);
        removed = true;
      }
    }
    m_reply->close();
    if (removed) m_withdraw(m_key);
  }

 private:
  std::mutex& m_lock;
  WaiterMap<Reply>& m_map;
  std::string m_key;
  std::shared_ptr<Reply> m_reply;
  std::function<void(const std::string& key)> m_withdraw;
};

// Takes the reply parked under key out of the map; null when none waits.
template <class Reply>
std::shared_ptr<Reply> take_waiter(std::mutex& lock, WaiterMap<Reply>& map, std::string_view key) {
  std::lock_guard guard(lock);
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  auto reply = std::move(it->second);
  map.erase(it);
  return reply;
}

// Takes this very reply out of the map: false when a decision took it first.
template <class Reply>
bool take_own_waiter(std::mutex& lock, WaiterMap<Reply>& map, std::string_view key,
                     const std::shared_ptr<Reply>& reply) {
  std::lock_guard guard(lock);
  auto it = map.find(key);
  if (it == map.end() || it->second != reply) return false;
  map.erase(it);
  return true;
}

// A receive that is running for one wire transfer id; a resume of the same transfer ends it
// and waits until it has ended, so two writers never share a part file.
struct ActiveReceive {
  std::weak_ptr<transport::ConnectionCore> connection;
  std::atomic<bool> ended{false};
  transport::BroadcastSignal ended_signal;
};

struct ReceiveTables {
  // Label counter: "incoming-N" and "conflict-N" share one sequence.
  std::atomic<std::uint64_t> label_counter{1};

  // Reservation lock.
  std::mutex reservations_lock;
  std::map<WireTransferId, std::uint64_t> reservations;

  // Offer-waiter lock: dashboard id of a pending offer to its reply.
  std::mutex offer_waiters_lock;
  WaiterMap<OfferReply> offer_waiters;

  // Conflict-waiter lock: conflict id to its reply.
  std::mutex conflict_waiters_lock;
  WaiterMap<ConflictReply> conflict_waiters;

  // Active lock: the running receive per wire transfer id.
  std::mutex active_lock;
  std::map<WireTransferId, std::shared_ptr<ActiveReceive>> active;

  // Settings lock: the configured receive directory and the free-space query (tests replace it).
  std::mutex settings_lock;
  std::filesystem::path configured_receive_directory;
  std::function<Result<std::uint64_t, std::string>(const std::filesystem::path&)> free_space_query;

  // The database as the file pipeline uses it, sharing the engine's storage lock.
  std::once_flag storage_once;
  std::unique_ptr<core::SharedStorage> storage;
};

// Start-up adds the tables to every engine it builds.
std::shared_ptr<ReceiveTables> make_receive_tables();
ReceiveTables& receive_tables(Engine& engine);

// "{word}-{n}" with the label counter's value before its increment.
std::string next_receive_label(Engine& engine, std::string_view word);

// The engine's database for the file pipeline; null without a database.
core::SharedStorage* receive_storage(Engine& engine);

// The configured receive directory; "received" in the data directory when none was set.
std::filesystem::path configured_receive_directory(Engine& engine);
void set_configured_receive_directory(Engine& engine, std::filesystem::path directory);

// Free bytes for unprivileged users under root (check_free_space unless a test replaced it).
Result<std::uint64_t, std::string> query_free_space(Engine& engine, const std::filesystem::path& root);
void set_free_space_query_for_testing(
    Engine& engine, std::function<Result<std::uint64_t, std::string>(const std::filesystem::path&)> query);

// Registers this session (on connection) as the receive of wire_id. A session that still runs
// for the same transfer is ended first (its connection is cut, so its next read or write
// fails) and awaited. The guard marks this one ended when the session ends, on every path.
class ActiveReceiveGuard {
 public:
  ActiveReceiveGuard(Engine& engine, const WireTransferId& wire_id, std::shared_ptr<ActiveReceive> own)
      : m_engine(&engine), m_wire_id(wire_id), m_own(std::move(own)) {}
  ActiveReceiveGuard(const ActiveReceiveGuard&) = delete;
  ActiveReceiveGuard& operator=(const ActiveReceiveGuard&) = delete;
  ~ActiveReceiveGuard();

 private:
  Engine* m_engine;
  WireTransferId m_wire_id;
  std::shared_ptr<ActiveReceive> m_own;
};
asio::awaitable<std::unique_ptr<ActiveReceiveGuard>> claim_receive(Engine& engine, WireTransferId wire_id,
                                                                    std::shared_ptr<transport::ConnectionCore> connection);

// Removes the wire id's reservation when the session ends, on every path.
class ReservationGuard {
 public:
  ReservationGuard(Engine& engine, const WireTransferId& wire_id) : m_engine(&engine), m_wire_id(wire_id) {}
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard();

 private:
  Engine* m_engine;
  WireTransferId m_wire_id;
};

// Space checks of an offer under the reservation lock (free bytes must cover every other
// reservation, the offer and 1 GiB): "transfer.duplicate_offer" when the id is reserved
// already, "file.disk_full" when the space is short or a sum overflows. Inserts on success.
std::optional<std::string> reserve_receive_space(Engine& engine, const WireTransferId& wire_id,
                                                 std::uint64_t total_size, std::uint64_t free_bytes);

}  // namespace pelvane::ffi
