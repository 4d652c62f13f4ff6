#pragma once
// The dashboard's per-transfer status as the connection step of a send reports it. The
// dashboard keeps a transfer that is paused or cancelled in that status.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelvane::ffi {

class DashboardEngine;

// The statuses the connection step reports (numbered as the dashboard's transfer statuses).
enum class ConnectStepStatus : std::uint8_t { preparing = 1, retrying = 3 };

// Sets the transfer's status and, with update_bytes, its byte counters, then publishes the
// dashboard. Never fails; any thread.
void update_transfer_progress(DashboardEngine& engine, std::string_view transfer_id, ConnectStepStatus status,
                              bool update_bytes, std::uint64_t bytes, std::optional<std::string_view> failure_code);

}  // namespace pelvane::ffi
