#pragma once
// The engine's report types as the dashboard's records show them.

#include "pelvane/context/events.hpp"
#include "pelvane/bridge/records.hpp"

namespace pelvane::ffi {

bridge::TransferTaskStatus status_of(TransferPhase phase);
bridge::SymlinkSummary to_record(const core::SymlinkSummary& summary);
bridge::IncomingOffer to_record(const OfferInfo& offer);
bridge::ConflictRequest to_record(const ConflictInfo& conflict);
bridge::DashboardConflictPolicy to_record(core::ConflictPolicy policy);

}  // namespace pelvane::ffi
