#include "pelvane/ffi/transfer_details/registry.hpp"

#include "pelvane/ffi/bridge/messages.hpp"

namespace pelvane::ffi {

// TODO(transfer details): keep the sink in the registry and send the stored snapshot. Until
// then the sink is released here, which closes the UI's stream.
void watch_transfer_details_impl(const std::string&, std::shared_ptr<bridge::StreamSink> sink) { sink.reset(); }

// TODO(transfer details): store the final snapshot and deliver it to the transfer's sinks.
void publish_transfer_details(const std::string&, std::optional<bridge::TransferDetailSnapshot>) {}

}  // namespace pelvane::ffi
