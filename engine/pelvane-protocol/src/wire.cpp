/*
 * Turns a wire type into the wording that decoder_test.cpp expects in error descriptions; values
 * outside the enumeration, such as 6, fall through to "invalid".
 */
#include "wire.hpp"

namespace pelvane::protocol::detail {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::varint: return "varint";
    case WireType::fixed64: return "64-bit";
    case WireType::length_delimited: return "length-delimited";
    case WireType::start_group: return "start-group";
    case WireType::end_group: return "end-group";
    case WireType::fixed32: return "32-bit";
  }
  return "invalid";
}

}  // namespace pelvane::protocol::detail
