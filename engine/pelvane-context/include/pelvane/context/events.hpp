#pragma once
// EngineEvents: how session, receive, relay and the detail tracker tell the layer above what
// happened, in the engine's own types. One object per engine, given when the engine is built
// and kept for its life (Engine::events()); the dashboard implements it, NullEvents ignores
// everything.
//
// Threads: any engine thread (a session strand, the blocking pool, a relay task, a bridge
// worker running a command). Every method returns without waiting for I/O.
// Locks: a method may take the dashboard lock and, after releasing it, the details-registry and
// watcher locks. The caller holds no engine lock, except that it may hold the retained-send lock.
// `transfer_id` is the dashboard's transfer id ("outgoing-N", "incoming-N", a recovered label);
// an unknown id changes nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/context/clock.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/relay_types.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Engine;
struct TransferDetailTracker;

// The content kind of a send selection, as a send request gives it and an offer carries it.
// The fixed underlying type keeps a value out of range, so that its checks can refuse it.
enum class SendContentType : std::uint8_t { media = 0, files = 1, folder = 2, text = 3, clipboard = 4 };

// The states a running transfer reports; failed, completed, paused and cancelled come from
// transfer_failed, transfer_finished and the user's commands.
enum class TransferPhase : std::uint8_t { awaiting_acceptance, preparing, transferring, retrying };

// An offer as the user is asked about it (or as the engine refused or accepted it itself).
struct OfferInfo {
  std::string transfer_id;
  std::string peer_name;  // cleaned
  std::string peer_id;    // 64 hex characters
  std::uint64_t item_count = 0;
  std::string primary_name;
  std::uint64_t total_bytes = 0;
  bool is_text = false;
  bool is_clipboard = false;
  SendContentType content_type = SendContentType::files;
  std::optional<std::string> text_preview;  // verified senders only
  bool operator==(const OfferInfo&) const = default;
};

// A name conflict waiting for the user.
struct ConflictInfo {
  std::string conflict_id;
  std::string transfer_id;
  std::string relative_path;
  std::int32_t conflict_kind = 0;  // 1: the existing file could not be read
  bool operator==(const ConflictInfo&) const = default;
};

// How a transfer failed.
struct TransferFailureReport {
  std::string code;
  std::string stage;
  std::string message;
  std::optional<core::SymlinkSummary> symlinks;  // a scan refused for its links
};

// What the stored record keeps of a transfer.
struct TransferCounters {
  std::uint64_t reported_bytes = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t moved_bytes = 0;  // what crossed the network within elapsed_ms
  std::uint64_t skipped_count = 0;
  friend bool operator==(const TransferCounters&, const TransferCounters&) = default;
};

enum class DetailPublish : std::uint8_t {
  now,
  // only when somebody watches and 250 ms have passed since the tracker's last publication
  throttled,
};

// A device the paired-device store saved, to be listed in place of the entry it was reached
// through and of the devices the save evicted.
struct PairedListing {
  std::string route_key;                 // the entry it was reached through
  std::string qr_id;                     // its list id
  std::vector<std::string> evicted_ids;  // list ids of the evicted devices
  storage::ManualDeviceRow row;          // as stored (display name cleaned)
  PeerRoute route;                       // as saved
};

// The failure code that preparing and retrying reports without a code keep.
inline constexpr std::string_view kWaitingForReceiver = "transfer.waiting_for_receiver";

class EngineEvents {
 public:
  virtual ~EngineEvents() = default;

  // ---- log ----
  // One engine log line (numbered, stamped, blanked and cut above).
  virtual void log_line(std::string_view text) = 0;
  // At most one line per key and minute; the next line let through says suppressed=N.
  virtual void log_line_throttled(std::string_view key, std::string_view text) = 0;

  // ---- progress of a transfer ----
  // `bytes`: the byte count now reported (none: unchanged); `waiting_code`: the code a preparing
  // or retrying transfer shows (none: kWaitingForReceiver is kept).
  virtual void transfer_phase(std::string_view transfer_id, TransferPhase phase, std::optional<std::uint64_t> bytes,
                              std::optional<std::string> waiting_code) = 0;
  // Bytes done while transferring, and the byte count of the rate sample.
  virtual void transfer_bytes(std::string_view transfer_id, std::uint64_t bytes_done, std::uint64_t rate_bytes) = 0;
  // A payload stage begins with bytes already in place, which never count toward the rates.
  virtual void transfer_payload_started(std::string_view transfer_id, std::uint64_t bytes_in_place) = 0;
  virtual void transfer_total(std::string_view transfer_id, std::uint64_t total_bytes) = 0;
  virtual void transfer_skipped(std::string_view transfer_id, std::uint64_t count) = 0;
  virtual void transfer_item_count(std::string_view transfer_id, std::uint64_t count) = 0;
  virtual void transfer_path(std::string_view transfer_id, std::string_view path) = 0;
  virtual void transfer_preview(std::string_view transfer_id, std::string_view preview) = 0;
  virtual void transfer_peer(std::string_view transfer_id, const identity::DeviceId& peer) = 0;
  // The caller's tracker changed (read here, on the caller's strand).
  virtual void details_changed(TransferDetailTracker& tracker, MonotonicInstant now, DetailPublish when) = 0;

  // ---- the end of a transfer ----
  // Completed (unless paused or cancelled meanwhile). With a tracker (completed by the caller),
  // its final details take the transfer's peak rate and are published first.
  virtual void transfer_finished(std::string_view transfer_id, std::uint64_t bytes_done,
                                 TransferDetailTracker* tracker, MonotonicInstant now) = 0;
  // The last details publication of a transfer that did not complete: the tracker's, or
  // without one the stored details (else the entry is forgotten).
  virtual void details_ended(std::string_view transfer_id, TransferDetailTracker* tracker, MonotonicInstant now) = 0;
  // Failed, with its report; logs "FAILURE transfer_id={} stage={} code={}".
  virtual void transfer_failed(std::string_view transfer_id, const TransferFailureReport& failure) = 0;

  // ---- offers and conflicts ----
  virtual void offer_waiting(const OfferInfo& offer) = 0;
  // The wait for the user's answer ended without one.
  virtual void offer_withdrawn(std::string_view transfer_id) = 0;
  // Refused by the engine itself (at most 8 listed; the first per sender key stays).
  virtual void offer_refused(std::string_view sender_key, const OfferInfo& offer) = 0;
  virtual void offer_auto_accepted(const OfferInfo& offer, core::ConflictPolicy policy) = 0;
  virtual void conflict_waiting(const ConflictInfo& conflict) = 0;
  virtual void conflict_withdrawn(std::string_view conflict_id) = 0;

  // ---- what the layers below read ----
  virtual std::optional<TransferCounters> transfer_counters(std::string_view transfer_id) = 0;
  // True when the transfer is failed.
  virtual bool transfer_has_failed(std::string_view transfer_id) = 0;

  // ---- relay ----
  // The devices known only through relays and the relay section, published together; answers
  // how many listed devices are then reached through a relay.
  virtual std::size_t relay_peers_changed(const std::vector<RelayPeerDevice>& devices, const RelaySection& section) = 0;
  // The relay section, published when it differs from the one shown.
  virtual void relay_section_changed(const RelaySection& section) = 0;
  // The name a listed device is shown with, when it has one.
  virtual std::optional<std::string> listed_device_name(std::string_view device_id) = 0;
  // ---- devices, trust, listener, maintenance ----
  // Methods that also act on engine parts (trust store, routes, the discovery table) take the
  // engine they report about.
  // The main listener's port changed (0: none bound); the engine's own port is already set.
  virtual void listener_port_changed(Engine& engine, std::uint16_t port) = 0;
  // A listed device proved its identity (display_name: announced, shown when valid).
  virtual void device_verified(std::string_view listed_id, std::string_view display_name,
                               const identity::DeviceId& device_id) = 0;
  // The trust store changed: reload the blocked list (blocked) or the auto-receive rules.
  virtual CodeResult<void> trust_changed(Engine& engine, bool blocked) = 0;
  virtual void paired_device_saved(Engine& engine, const PairedListing& listing) = 0;
  // An address of a saved device was forgotten: the listed entry (a fallback id; any other id
  // changes nothing) goes until a probe lists it again.
  virtual void paired_device_unlisted(std::string_view listed_id) = 0;
  // Every candidate of a discovered route failed: withdraw it ("send", "refresh"); true when it was.
  virtual bool route_refused(Engine& engine, std::string_view key, const std::vector<ConnectionCandidate>& candidates,
                             std::string_view reason) = 0;
  // The start of each maintenance pass of the session supervisor (every second or on its
  // signal), before the pass resumes interrupted sends.
  virtual void maintenance_pass(const std::shared_ptr<Engine>& engine) = 0;
};

// Ignores every report and knows nothing; for engines built without a dashboard, and the base of
// recorders that watch a few reports.
class NullEvents : public EngineEvents {
 public:
  void log_line(std::string_view) override {}
  void log_line_throttled(std::string_view, std::string_view) override {}
  void transfer_phase(std::string_view, TransferPhase, std::optional<std::uint64_t>,
                      std::optional<std::string>) override {}
  void transfer_bytes(std::string_view, std::uint64_t, std::uint64_t) override {}
  void transfer_payload_started(std::string_view, std::uint64_t) override {}
  void transfer_total(std::string_view, std::uint64_t) override {}
  void transfer_skipped(std::string_view, std::uint64_t) override {}
  void transfer_item_count(std::string_view, std::uint64_t) override {}
  void transfer_path(std::string_view, std::string_view) override {}
  void transfer_preview(std::string_view, std::string_view) override {}
  void transfer_peer(std::string_view, const identity::DeviceId&) override {}
  void details_changed(TransferDetailTracker&, MonotonicInstant, DetailPublish) override {}
  void transfer_finished(std::string_view, std::uint64_t, TransferDetailTracker*, MonotonicInstant) override {}
  void details_ended(std::string_view, TransferDetailTracker*, MonotonicInstant) override {}
  void transfer_failed(std::string_view, const TransferFailureReport&) override {}
  void offer_waiting(const OfferInfo&) override {}
  void offer_withdrawn(std::string_view) override {}
  void offer_refused(std::string_view, const OfferInfo&) override {}
  void offer_auto_accepted(const OfferInfo&, core::ConflictPolicy) override {}
  void conflict_waiting(const ConflictInfo&) override {}
  void conflict_withdrawn(std::string_view) override {}
  std::optional<TransferCounters> transfer_counters(std::string_view) override { return std::nullopt; }
  bool transfer_has_failed(std::string_view) override { return false; }

  // ---- relay ----
  std::size_t relay_peers_changed(const std::vector<RelayPeerDevice>&, const RelaySection&) override { return 0; }
  void relay_section_changed(const RelaySection&) override {}
  std::optional<std::string> listed_device_name(std::string_view) override { return std::nullopt; }
  // ---- devices, trust, listener, maintenance ----
  void listener_port_changed(Engine&, std::uint16_t) override {}
  void device_verified(std::string_view, std::string_view, const identity::DeviceId&) override {}
  CodeResult<void> trust_changed(Engine&, bool) override { return {}; }
  void paired_device_saved(Engine&, const PairedListing&) override {}
  void paired_device_unlisted(std::string_view) override {}
  bool route_refused(Engine&, std::string_view, const std::vector<ConnectionCandidate>&, std::string_view) override {
    return false;
  }
  void maintenance_pass(const std::shared_ptr<Engine>&) override {}
};

}  // namespace pelvane::ffi
