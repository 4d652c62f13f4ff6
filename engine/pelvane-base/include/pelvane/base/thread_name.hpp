#pragma once

#include <string>
#include <string_view>

namespace pelvane {

// Names the calling thread. Code and logs use the full name ("pelvane-refresh-verify");
// the kernel keeps at most 15 bytes, so it gets a shortened form.
void set_thread_name(std::string_view full_name);

// The kernel form of a full thread name: at most 15 bytes, the "pelvane-" prefix
// abbreviated to "pv-" when the whole name does not fit.
std::string kernel_thread_name(std::string_view full_name);

}  // namespace pelvane
