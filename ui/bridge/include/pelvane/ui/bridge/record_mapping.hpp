#pragma once
// Bridge records to UI models and back: enumerations by value name, unsigned 64-bit numbers
// narrowed, absent optionals kept absent.

#include <pelvane/ui/bridge/records.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <cstdint>

namespace pelvane::ui::bridge {

models::DashboardSnapshot mapSnapshot(const records::DashboardSnapshot& snapshot);
models::IncomingOffer mapIncomingOffer(const records::IncomingOffer& offer);
models::DashboardCommandResult mapResult(const records::DashboardCommandResult& result);
models::TransferDetailSnapshot mapDetailSnapshot(const records::TransferDetailSnapshot& snapshot);
models::FallbackConnectionDetails mapFallbackDetails(const records::FallbackConnectionDetails& details);
// The six fields that travel (the text source title does not).
records::SelectedFileMetadata toWire(const models::SelectedFileMetadata& entry);

// The content kind byte of StartSendCommand.
std::uint8_t toWire(models::SendContentType value);
records::DiscoveryStatus toWire(models::DiscoveryStatus value);
records::TransferDirection toWire(models::TransferDirection value);
records::DashboardConflictPolicy toWire(models::ConflictPolicy value);
records::DashboardConflictDecision toWire(models::ConflictDecision value);
records::DashboardIncomingAction toWire(models::IncomingAction value);
records::DashboardTransferAction toWire(models::TransferControlAction value);

}  // namespace pelvane::ui::bridge
