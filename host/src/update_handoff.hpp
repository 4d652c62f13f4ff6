#pragma once
// Starting the installer on a staged update: the UI has written the hand-off file; the host
// checks that it is there and starts <bundle>/libexec/pelvane-update with no arguments.

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

#include "bundle.hpp"

namespace pelvane::host::DesktopUpdateHandoff {

// The completion gets nothing on success, else "not_staged" or "unavailable". It is called
// exactly once: "not_staged" and a missing helper before apply returns, the rest from another
// thread. Success is a started installer or the hand-off file taken away, whichever comes
// first; after 200 checks 50 ms apart with neither, "unavailable". Once an installer was
// started by this process, a later apply reports success without starting another.
using Completion = std::function<void(std::optional<QString> report)>;
void apply(const HostPaths& paths, Completion completion);

// Where the hand-off file is for these paths.
std::optional<std::filesystem::path> handoffPath(const HostPaths& paths);

}  // namespace pelvane::host::DesktopUpdateHandoff
