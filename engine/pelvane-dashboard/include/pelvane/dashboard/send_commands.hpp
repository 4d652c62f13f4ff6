#pragma once
// A send as the dashboard lists it: the request of the bridge's send command, the outgoing task
// a new send adds, and the send and retry commands on an engine (null: none runs yet), which
// validate, add the task, claim and keep the sources and start the send task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/context/send_request.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;

SendRequest to_send_request(const bridge::StartSendCommand& command);
std::vector<bridge::SelectedFileMetadata> to_records(const std::vector<SendSource>& files);

// The dashboard task of a new send: preparing, sizes and flags from the request.
bridge::TransferTask new_send_task(const std::string& transfer_id, const SendRequest& request, std::string peer_name,
                                   std::string peer_id);
// The dashboard task of a new send (preparing), its Running control entry and retained
// sources. The caller then spawns the task.
void register_send(Engine& engine, const std::string& transfer_id, const SendRequest& request, std::string peer_name,
                   std::string peer_id);

}  // namespace pelvane::ffi

namespace pelvane::ffi::bridge {

DashboardCommandResult start_send(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                  const StartSendCommand& command);
// link_policy: none for a plain retry, 1 or 2 for a retry with a link policy.
DashboardCommandResult retry_transfer(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                      const std::string& transfer_id, std::optional<std::uint8_t> link_policy);

}  // namespace pelvane::ffi::bridge
