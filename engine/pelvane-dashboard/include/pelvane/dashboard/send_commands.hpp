#pragma once
// A send as the dashboard lists it: the request of the bridge's send command, and the outgoing
// task a new send adds.

#include <string>
#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/context/send_request.hpp"

namespace pelvane::ffi {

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
