/*
 * Converts engine enumerations and structures into the bridge's records, field by field and
 * without keeping state. The static_asserts tie the two content type enumerations together at
 * build time, which the plain cast of an offer's content type depends on.
 */
#include "pelvane/dashboard/conversions.hpp"

#include "pelvane/bridge/content.hpp"

namespace pelvane::ffi {
namespace {

// Offers and stored rows carry the content kind as its byte; both enumerations name the same.
static_assert(static_cast<std::uint8_t>(SendContentType::media) == bridge::content_kind_byte(bridge::SendContentType::media));
static_assert(static_cast<std::uint8_t>(SendContentType::files) == bridge::content_kind_byte(bridge::SendContentType::files));
static_assert(static_cast<std::uint8_t>(SendContentType::folder) ==
              bridge::content_kind_byte(bridge::SendContentType::folder));
static_assert(static_cast<std::uint8_t>(SendContentType::text) == bridge::content_kind_byte(bridge::SendContentType::text));
static_assert(static_cast<std::uint8_t>(SendContentType::clipboard) ==
              bridge::content_kind_byte(bridge::SendContentType::clipboard));

}  // namespace

bridge::TransferTaskStatus status_of(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::awaiting_acceptance: return bridge::TransferTaskStatus::awaitingAcceptance;
    case TransferPhase::preparing: return bridge::TransferTaskStatus::preparing;
    case TransferPhase::transferring: return bridge::TransferTaskStatus::transferring;
    // The last phase leaves the switch so that every path returns a value. Leaving out a default
    // lets the compiler warn when a new phase has no case; until it gets one it would read as
    // retrying.
    case TransferPhase::retrying: break;
  }
  return bridge::TransferTaskStatus::retrying;
}

bridge::SymlinkSummary to_record(const core::SymlinkSummary& summary) {
  // The fields are filled by position, so their order here must follow the declaration of the
  // bridge record.
  return bridge::SymlinkSummary{summary.packages, summary.loose_links, summary.omitted};
}

bridge::IncomingOffer to_record(const OfferInfo& offer) {
  bridge::IncomingOffer out;
  out.transfer_id = offer.transfer_id;
  out.peer_name = offer.peer_name;
  out.peer_id = offer.peer_id;
  out.item_count = offer.item_count;
  out.primary_name = offer.primary_name;
  out.total_bytes = offer.total_bytes;
  out.is_text = offer.is_text;
  out.is_clipboard = offer.is_clipboard;
  // This cast gives the right byte only while the static_asserts above hold; a new content type
  // needs an assert of its own.
  out.content_kind = static_cast<std::uint8_t>(offer.content_type);
  out.text_preview = offer.text_preview;
  return out;
}

bridge::ConflictRequest to_record(const ConflictInfo& conflict) {
  return bridge::ConflictRequest{conflict.conflict_id, conflict.transfer_id, conflict.relative_path,
                                 conflict.conflict_kind};
}

bridge::DashboardConflictPolicy to_record(core::ConflictPolicy policy) {
  switch (policy) {
    case core::ConflictPolicy::Ask: return bridge::DashboardConflictPolicy::ask;
    case core::ConflictPolicy::Rename: return bridge::DashboardConflictPolicy::rename;
    case core::ConflictPolicy::Overwrite: return bridge::DashboardConflictPolicy::overwrite;
    // Skip takes the way out of the switch, as retrying does in status_of, so an unlisted policy
    // would also read as skip.
    case core::ConflictPolicy::Skip: break;
  }
  return bridge::DashboardConflictPolicy::skip;
}

}  // namespace pelvane::ffi
