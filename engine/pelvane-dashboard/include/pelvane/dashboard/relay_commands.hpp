#pragma once
// The relay commands as the bridge answers them (functions 4, 17, 21, 28 and 31): a refusal
// answers its error code with the current snapshot, which the watchers get too (revision
// unchanged); a success answers the snapshot the command left. Without an engine each answers
// relayUnavailable. Bridge worker threads; the caller holds no engine lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pelvane/bridge/records.hpp"
#include "pelvane/relay/outcome.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;

bridge::DashboardErrorCode relay_error_code(RelayRefusal refusal);
// The current snapshot (delivered to the watchers, revision unchanged) with `code`.
bridge::DashboardCommandResult relay_command_result(Dashboard& dashboard,
                                                    std::optional<bridge::DashboardErrorCode> code);
// The snapshot cloned under the dashboard lock, no code: the answer of a successful command.
bridge::DashboardCommandResult relay_command_success(Dashboard& dashboard);
bridge::DashboardCommandResult answer_relay_command(Dashboard& dashboard, RelayOutcome outcome);

bridge::DashboardCommandResult configure_relay_server_command(Dashboard& dashboard, Engine* engine, bool enabled,
                                                              std::optional<std::uint16_t> fixed_port);
bridge::DashboardCommandResult join_relay_server_command(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                                         std::string_view input);
bridge::DashboardCommandResult regenerate_relay_join_code_command(Dashboard& dashboard, Engine* engine);
bridge::DashboardCommandResult remove_relay_server_command(Dashboard& dashboard, Engine* engine,
                                                           std::string_view relay_device_id);
bridge::DashboardCommandResult revoke_relay_client_command(Dashboard& dashboard, Engine* engine,
                                                           std::string_view device_id);

}  // namespace pelvane::ffi
