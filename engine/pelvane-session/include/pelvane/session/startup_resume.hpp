#pragma once
// Sends that the previous run left unfinished: the supervisor's pass resumes each one once its
// peer has a route and its control state lets it run; a cancel of one that still waits tells
// the peer over a fresh connection.

#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/core/recovery.hpp"

namespace pelvane::ffi {

class Engine;

// The sources of a restored send, one per stored file row in row order: "content://" and
// "ios-scoped:v1:" locators stay platform-scoped, anything else is a plain path. A row without
// a locator, or with one that is not UTF-8, gives "recovery.source_permission".
CodeResult<std::vector<core::ManifestItem>> restored_send_sources(const std::vector<storage::TransferFileRow>& rows);

// One pass: starts a resume task for every waiting send whose state is running (or absent) and
// whose peer has a route. The entry leaves the table before its task starts.
void spawn_startup_resumes(const std::shared_ptr<Engine>& engine);

// Resumes one waiting send and records the outcome; a failure puts the entry back, dormant.
asio::awaitable<void> resume_transfers_at_startup(std::shared_ptr<Engine> engine, core::RecoveryEntry entry,
                                                  PeerRoute route);

// Takes a waiting send out of the table; none when it is not there.
std::optional<core::RecoveryEntry> take_restorable_transfer(Engine& engine, const storage::Id16& wire_id);

// Delivers the cancel of a waiting send on the runtime; without a runtime the entry is dropped.
void spawn_restored_cancel_notice(const std::shared_ptr<Engine>& engine, core::RecoveryEntry entry);
asio::awaitable<void> notify_restored_cancel(std::shared_ptr<Engine> engine, core::RecoveryEntry entry);

}  // namespace pelvane::ffi
