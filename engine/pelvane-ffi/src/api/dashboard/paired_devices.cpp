#include "pelvane/ffi/dashboard/paired_devices.hpp"

namespace pelvane::ffi {

// TODO(dashboard): the saved-device list and its manual_devices rows; until they exist there is
// no saved address to forget.
void forget_paired_address(DashboardEngine&, std::string_view, const transport::SocketAddress&) {}

}  // namespace pelvane::ffi
