#include "pelvane/ffi/dashboard/transfer_updates.hpp"

namespace pelvane::ffi {

// TODO(dashboard): the transfer list of the dashboard state; until it exists there is nothing
// to update.
void update_transfer_progress(DashboardEngine&, std::string_view, ConnectStepStatus, bool, std::uint64_t,
                              std::optional<std::string_view>) {}

}  // namespace pelvane::ffi
