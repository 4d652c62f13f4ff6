/*
 * Gives each error code its fixed text and captures errno for I/O failures.
 */
#include "lib/update_error.hpp"

#include <array>
#include <cerrno>

namespace pelvane::updater {

namespace {

// Indexed by the enumerator's number, so the order must match UpdateCode: Limit is 2 and finds
// "update.limit".
constexpr std::array<std::string_view, 11> kCodes = {
    "update.platform_signature",
    "update.unsupported_platform",
    "update.limit",
    "update.invalid_manifest",
    "update.signature",
    "update.incompatible",
    "update.version",
    "update.busy",
    "update.digest",
    "update.cache_invalid",
    "update.io",
};

}  // namespace

// Must run right after the failing call, before another one changes errno.
UpdateError UpdateError::io() { return UpdateError(UpdateCode::Io, errno); }

std::string_view code_text(UpdateCode code) { return kCodes[static_cast<std::size_t>(code)]; }

std::string_view UpdateError::code() const { return code_text(m_code); }

}  // namespace pelvane::updater
