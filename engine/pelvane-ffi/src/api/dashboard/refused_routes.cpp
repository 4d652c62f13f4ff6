#include "pelvane/ffi/dashboard/refused_routes.hpp"

namespace pelvane::ffi {

// TODO(discovery): the refused-route table and the device-list withdrawal; until then no
// route is withdrawn.
bool withdraw_refused_route(DashboardEngine&, std::string_view, const std::vector<ConnectionCandidate>&,
                            std::string_view) {
  return false;
}

}  // namespace pelvane::ffi
