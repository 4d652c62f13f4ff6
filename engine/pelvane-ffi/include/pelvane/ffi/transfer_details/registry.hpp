#pragma once
// The transfer-details registry's entry points that the dashboard calls.
// TODO(transfer details): the registry itself (live snapshots, 16 sinks per transfer, 64
// entries, final publications, eviction); until it exists these keep nothing.

#include <memory>
#include <optional>
#include <string>

#include "pelvane/ffi/bridge/records.hpp"

namespace pelvane::ffi {

namespace bridge {
class StreamSink;
}

// Registers a sink for a checked transfer id: sends the stored snapshot when the transfer is
// tracked and keeps the sink. Called with no engine lock held.
void watch_transfer_details_impl(const std::string& transfer_id, std::shared_ptr<bridge::StreamSink> sink);

// The final publication of a transfer's details (none for a cancelled transfer). Called after
// the dashboard lock has been released. Never fails.
void publish_transfer_details(const std::string& transfer_id, std::optional<bridge::TransferDetailSnapshot> snapshot);

}  // namespace pelvane::ffi
