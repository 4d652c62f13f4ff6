#pragma once
// What the desktop channel's version map says about the machine. Callable from any thread.

#include <QString>

#include <string_view>

namespace pelvane::host::DeviceInfo {

// "Linux " and the kernel release's leading numbers, always three ("5.10-foo3" gives 5.10.0).
QString osVersion();
// The trimmed first line of the DMI product name, at most 256 bytes; "" when unreadable.
QString model();
// "arm64" on aarch64, "x86_64" otherwise.
QString arch();

// The pieces above, from given inputs (tests).
QString osVersionFromRelease(std::string_view release);
QString modelFromFile(const char* path);
QString archFromMachine(std::string_view machine);

}  // namespace pelvane::host::DeviceInfo
