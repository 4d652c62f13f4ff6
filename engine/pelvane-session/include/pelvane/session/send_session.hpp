#pragma once
// One attempt of a send: connect and authenticate, store the record (superseding older
// attempts of the same transfer), offer, manifest, receive plan, payload, and on a lost
// connection the resume loop.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/session/envelopes.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::chrono::seconds kDecisionWait{305};
inline constexpr std::chrono::seconds kReceivePlanWait{900};

// The manifest and facts of a send, as the send task prepared them.
struct PreparedSources {
  std::vector<core::ManifestItem> items;
  std::uint64_t total = 0;
  bool is_text = false;
  bool is_clipboard = false;
  std::uint8_t send_type = 1;
  std::optional<std::string> text_preview;
};

struct SendSessionInput {
  std::string transfer_id;
  std::string target;  // the route key the command named
  const PreparedSources* sources = nullptr;
  TransferDetailTracker* tracker = nullptr;
};

asio::awaitable<Result<void, EngineFailure>> run_send_session(Engine& engine, SendSessionInput input);

// The code of a decision that is not Accepted: the rejection's key (as a code of ours) or
// "transfer.offer_rejected".
std::string decision_failure_code(const protocol::TransferDecision& decision);

// The skip set of a receive plan: the file ids of the marked entries, or
// "session.receive_plan_mismatch" (other count, a marked folder or empty file).
CodeResult<std::vector<core::FileId>> receive_plan_skips(const protocol::ReceivePlan& plan,
                                                         const std::vector<core::ManifestItem>& items);

}  // namespace pelvane::ffi
