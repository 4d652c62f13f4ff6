#pragma once
// Shared fixtures: a valid envelope of every payload type, and seeded random envelopes.

#include <cstdint>
#include <random>
#include <vector>

#include "pelvane/protocol/messages.hpp"

namespace pelvane::protocol::test {

Bytes filled(std::size_t size, std::uint8_t value);
Bytes id16(std::uint8_t value = 1);
Bytes key32(std::uint8_t value = 2);

// A valid envelope with the given payload (version 1, 16-byte ids, matching message_type).
template <class P>
Envelope wrap(P payload) {
  return make_envelope(id16(0xa1), id16(0xb2), std::move(payload));
}

// Valid payload values; each passes validate_envelope once wrapped.
Hello valid_hello();
TransferOffer valid_offer();
ErrorDetail valid_error_detail();
FileEntry valid_file_entry();

// One valid envelope per payload type, in message type order (index 0 is type 1).
std::vector<Envelope> valid_envelopes();

// An envelope with the given payload type and random field values, presence, lengths and
// enumeration values (unknown and negative included). Not necessarily valid.
Envelope random_envelope(std::mt19937_64& rng, MessageType type);

}  // namespace pelvane::protocol::test
