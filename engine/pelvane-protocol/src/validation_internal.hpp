#pragma once
// What the bounded decoder of decode_frame needs from validation.

#include <cstdint>
#include <utility>

#include "pelvane/base/result.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::protocol::detail {

// True when validation stops at this element of its list by the element's own rules (the
// duplicate check against earlier elements aside).
bool breaks_own_rules(const ResumeFile& file);
bool breaks_own_rules(const ResumeFileMap& file);

// validate_envelope for an envelope whose payload file list (ResumeQuery.files or
// ResumeMap.files) had `unstored_files` more elements on the wire than it holds. The decoder
// leaves elements unstored only where validation fails at or before them.
Result<void, ProtocolError> validate_decoded(const Envelope& envelope, std::uint64_t unstored_files);

struct ValidatedMarkAccess {
  static void set(const Envelope& envelope) { envelope.validated.m_set = true; }
  // Whether the mark was set; clears it.
  static bool take(const Envelope& envelope) { return std::exchange(envelope.validated.m_set, false); }
};

}  // namespace pelvane::protocol::detail
