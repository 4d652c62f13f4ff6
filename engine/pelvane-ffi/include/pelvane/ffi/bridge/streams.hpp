#pragma once
// The C face's ends of the streams the dashboard posts to: each hands a UI stream sink to the
// dashboard behind the dashboard's own interface. Defined beside StreamSink (messages.cpp).

#include <cstddef>
#include <memory>

#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/ffi/bridge/messages.hpp"

namespace pelvane::ffi::bridge {

// One details stream over the sink (none for no sink). The UI stream closes once this stream and
// every other holder of the sink have let go.
std::shared_ptr<DetailStream> detail_stream(std::shared_ptr<StreamSink> sink);

// Keeps the sink as a dashboard stream, which then gets every published snapshot, when fewer
// than 16 are kept; else releases it (its stream closes). A stream whose post fails leaves.
void keep_dashboard_stream(std::shared_ptr<StreamSink> sink);
// Number of kept dashboard streams (tests).
std::size_t dashboard_watcher_count();

}  // namespace pelvane::ffi::bridge
