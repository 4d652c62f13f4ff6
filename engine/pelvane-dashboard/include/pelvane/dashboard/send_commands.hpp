#pragma once
// The send and retry commands on an engine (null: none runs yet): validate, add the outgoing
// task, claim and keep the sources, start the send task. Everything slow happens in the task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pelvane/bridge/records.hpp"

namespace pelvane::ffi {
class Engine;
}

namespace pelvane::ffi::bridge {

DashboardCommandResult start_send(const std::shared_ptr<Engine>& engine, const StartSendCommand& command);
// link_policy: none for a plain retry, 1 or 2 for a retry with a link policy.
DashboardCommandResult retry_transfer(const std::shared_ptr<Engine>& engine, const std::string& transfer_id,
                                      std::optional<std::uint8_t> link_policy);

}  // namespace pelvane::ffi::bridge
