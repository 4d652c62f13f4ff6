#pragma once
// The C face's ends of the streams the dashboard posts to: each hands a UI stream sink to the
// dashboard behind the dashboard's own interface. Defined beside StreamSink (messages.cpp).

#include <memory>

#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/ffi/bridge/messages.hpp"

namespace pelvane::ffi::bridge {

// One details stream over the sink; releasing the last holder of either closes the UI stream.
// None for no sink.
std::shared_ptr<DetailStream> detail_stream(std::shared_ptr<StreamSink> sink);

}  // namespace pelvane::ffi::bridge
