#pragma once
// Saved (paired and fallback) devices as the connection code changes them.

#include <string_view>

#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

class DashboardEngine;

// Removes one address from the saved device shown under dashboard_id (its manual_devices row
// and its dashboard entry; the row goes when no address is left) and logs the outcome. Never
// fails towards its caller; takes the database and dashboard locks itself.
void forget_paired_address(DashboardEngine& engine, std::string_view dashboard_id,
                           const transport::SocketAddress& address);

}  // namespace pelvane::ffi
