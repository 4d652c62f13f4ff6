#pragma once
// The decode behind decode_frame: bounded in what it stores (see FileListState in schema.hpp).

#include <cstdint>

#include "pelvane/base/bytes.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::protocol::detail {

// Decodes like decode_envelope and fails exactly where it fails. On success the envelope may
// lack list elements that validation cannot reach; `unstored_files` counts those of the
// payload's file list, which validate_decoded needs for the list's length.
Result<Envelope, DecodeError> decode_envelope_bounded(ByteView body, std::uint64_t& unstored_files);

}  // namespace pelvane::protocol::detail
