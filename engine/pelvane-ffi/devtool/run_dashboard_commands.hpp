#pragma once
// The `run` commands on devices, transfers, records, the private cache and transfer
// details: they answer with their own lines, some of them single-line JSON.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelvane::devtool {

// Runs the command when `name` is one of these; false otherwise (nothing printed).
bool run_dashboard_command(const std::string& name, const std::string& line);

// A message posted to a watch-details port: prints its `details` or `details_closed` line.
// False for any other port.
bool take_details_message(std::int64_t port, const std::uint8_t* data, std::size_t length);

}  // namespace pelvane::devtool
