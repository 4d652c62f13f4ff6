#pragma once
// How this device treats its peers and presents itself: unblocking a peer, switching
// auto-receive for a verified peer, renaming this device. Each command answers the snapshot
// after it with at most one error code. `engine` is the published engine, or null before
// start-up. Bridge worker threads; each takes the trust, storage, name and dashboard locks one
// at a time, the dashboard lock last, and notifies the watchers with no lock held.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;
struct DashboardState;

// The current snapshot with `code`; delivered to the watchers first when `notify` is set.
bridge::DashboardCommandResult answer_command(Dashboard& dashboard, std::optional<bridge::DashboardErrorCode> code,
                                              bool notify);

// The first 12 bytes of an identity text for log lines; empty when the text is shorter or
// byte 12 is inside a character.
std::string identity_prefix(std::string_view identity);

// Lifts a block: trust entry, stored trust state, the dashboard's blocked list (rebuilt even
// when a later step failed, so the list never shows a block whose trust entry is gone), then
// wakes the relay clients. Logs "TRUST unblock identity={} ok={}". unblockUnavailable unless
// every step succeeded.
bridge::DashboardCommandResult unblock_device(Dashboard& dashboard, Engine* engine, std::string_view identity);

// Enables or disables auto-receive for one device (64 lower-case hex characters). Enabling
// needs a verified trust entry and a verified device-list entry; the stored device row keeps
// its addresses and capabilities. Logs "AUTO_RECEIVE {enabled|disabled} identity={}" only when
// the rules or a device's flag changed. Codes: autoReceiveUnavailable,
// autoReceiveInvalidIdentity, autoReceiveNotVerified.
bridge::DashboardCommandResult set_auto_receive_rule(Dashboard& dashboard, Engine* engine,
                                                     const bridge::SetAutoReceiveRuleCommand& command);

// Stores the name ("device-name.v1") and makes its trimmed form the engine's and the
// dashboard's name; logs "DISCOVERY local_display_name_updated". Codes: invalidDeviceName,
// deviceNameUnavailable.
bridge::DashboardCommandResult update_local_device_display_name(Dashboard& dashboard, Engine* engine,
                                                                std::string_view name);

// The dashboard's rules from the stored ones (enabled rules only).
std::vector<bridge::DashboardAutoReceiveRule> shown_auto_receive_rules(
    const std::vector<storage::AutoReceiveRuleRow>& rows);
// Replaces the dashboard's rules and sets each device's auto_receive flag from them (lock
// held). True when the rules or any flag changed.
bool apply_auto_receive_rules(DashboardState& state, std::vector<bridge::DashboardAutoReceiveRule> rules);

}  // namespace pelvane::ffi
