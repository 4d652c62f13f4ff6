#pragma once
// Bridge records to UI models and back: enumerations by value name, unsigned 64-bit numbers
// narrowed, absent optionals kept absent.

#include <pelvane/ui/bridge/wire.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

namespace pelvane::ui::bridge {

models::DashboardSnapshot mapSnapshot(const wire::DashboardSnapshot& snapshot);
models::IncomingOffer mapIncomingOffer(const wire::IncomingOffer& offer);
models::DashboardCommandResult mapResult(const wire::DashboardCommandResult& result);
models::TransferDetailSnapshot mapDetailSnapshot(const wire::TransferDetailSnapshot& snapshot);
models::FallbackConnectionDetails mapFallbackDetails(const wire::FallbackConnectionDetails& details);
// The six fields that travel (the text source title does not).
wire::SelectedFileMetadata toWire(const models::SelectedFileMetadata& entry);

wire::DiscoveryStatus toWire(models::DiscoveryStatus value);
wire::TransferDirection toWire(models::TransferDirection value);
wire::DashboardConflictPolicy toWire(models::ConflictPolicy value);
wire::DashboardConflictDecision toWire(models::ConflictDecision value);
wire::DashboardIncomingAction toWire(models::IncomingAction value);
wire::DashboardTransferAction toWire(models::TransferControlAction value);

}  // namespace pelvane::ui::bridge
