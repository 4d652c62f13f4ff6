#pragma once
// The installer's single error type. Its display form is the code text alone: the system
// error behind an I/O failure is kept for tests and never printed.

#include <cstdint>
#include <string_view>

#include "pelvane/base/result.hpp"

namespace pelvane::updater {

// In this order; the code texts are the program's only failure output.
enum class UpdateCode : std::uint8_t {
  PlatformSignature,    // "update.platform_signature": a bundle path or seal refused
  UnsupportedPlatform,  // "update.unsupported_platform": --platform is not one that installs here
  Limit,                // "update.limit": an oversized hand-off, key file, package or record
  InvalidManifest,      // "update.invalid_manifest": arguments, flags or a package's layout refused
  Signature,            // "update.signature": an unusable signing key
  Incompatible,         // "update.incompatible": a release record of another format version
  Version,              // "update.version": a bundle version refused, or a rollback
  Busy,                 // "update.busy": the application did not exit, or another run holds the work folder
  Digest,               // "update.digest": the package could not be extracted safely
  CacheInvalid,         // "update.cache_invalid": never produced by this program
  Io,                   // "update.io": a file-system or process failure
};

class UpdateError {
 public:
  UpdateError() = default;
  explicit UpdateError(UpdateCode code, int sys_errno = 0) : m_code(code), m_errno(sys_errno) {}

  // An Io error carrying the current errno.
  static UpdateError io();

  UpdateCode kind() const { return m_code; }
  std::string_view code() const;
  int sys_errno() const { return m_errno; }

 private:
  UpdateCode m_code = UpdateCode::Io;
  int m_errno = 0;
};

std::string_view code_text(UpdateCode code);

template <class T = void>
using UpdateResult = Result<T, UpdateError>;

// A failure of the given code, convertible into any UpdateResult.
inline Failure<UpdateError> failure(UpdateCode code) { return fail(UpdateError(code)); }
inline Failure<UpdateError> io_failure() { return fail(UpdateError::io()); }

}  // namespace pelvane::updater
