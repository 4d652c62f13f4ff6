#pragma once
// The receive manifest stage: after an accepted offer it reads and checks the manifest against
// the offer, checks every path (unsafe paths and names that differ only in case are refused),
// prepares the destinations in batches of 64 on blocking threads, asks the user about each
// name conflict, stores the transfer, sends the receive plan and runs the payload stage.
// Nothing in the receive root is touched before the preparation.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/identity/proof.hpp"
#include "pelvane/receive/payload.hpp"
#include "pelvane/session/envelopes.hpp"

namespace pelvane::ffi {

inline constexpr std::size_t kPreparationBatch = 64;
inline constexpr std::chrono::seconds kConflictWait{300};
// Every conflict of one transfer is settled this soon after its manifest: the sender stops
// waiting for the receive plan at 900 s.
inline constexpr std::chrono::seconds kConflictBudget{840};

// What the receive session hands to the stage; borrowed for the whole stage.
struct ManifestContext {
  transport::SecureConnection& connection;
  protocol::SessionState& state;
  SessionMessageIds& ids;
  Engine& engine;
  const protocol::TransferOffer& offer;
  std::string transfer_id;
  WireTransferId wire_id{};
  std::filesystem::path root;
  core::ConflictPolicy policy = core::ConflictPolicy::Ask;
  const identity::VerifiedPeer& peer;
  std::string peer_name;
  std::optional<std::uint8_t> send_type;
  std::optional<std::string> preview;
  bool receive_plan = false;  // the sender's Hello listed "receive-plan-v1"
  TransferDetailHeader header;
  std::optional<TransferDetailTracker>& tracker;  // the session's slot
};

asio::awaitable<Result<void, EngineFailure>> receive_manifest(ManifestContext& context);

// Feeds one entry to the running manifest digest: "manifest.invalid_file_id" or
// "protocol.invalid_digest" (nothing of a failing entry is counted).
CodeResult<void> hash_manifest_entry(Blake3Hasher& hasher, const protocol::FileEntry& entry);
// The running digest's start: "pelvane-manifest-v1" and a zero byte.
Blake3Hasher start_manifest_digest();

// The first entry's last path component; empty without entries.
std::string expected_primary_file_name(const std::vector<protocol::FileEntry>& entries);

// The number of top-level items of a manifest: its distinct first path components (a folder
// with everything inside it is one item).
std::uint64_t top_level_item_count(const std::vector<protocol::FileEntry>& entries);
// The number of top-level items an offer of `file_count` manifest entries and that content kind
// (0 media, 1 files, 2 folder, 3 text, 4 clipboard) stands for, before its manifest is known.
// Only a selection without folders has one entry per item. With a folder in it the offer cannot
// tell how many items sit beside the folder, so it counts as the one folder it names; the
// receive record takes the manifest's count once that arrives.
std::uint64_t offered_item_count(std::uint64_t file_count, std::uint8_t content_kind);

// One bit per manifest entry (least significant first) for the skipped, non-empty entries of
// the table; marks them announced.
Bytes build_skipped_bitmap(const std::vector<core::FileId>& manifest_ids, ReceiveFileTable& table);

}  // namespace pelvane::ffi
