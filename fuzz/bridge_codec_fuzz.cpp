// The bridge's value codec as the engine reads the UI's argument bytes and as the UI reads the
// engine's answers: every record and enumeration of the bridge definition, and the plain kinds
// the functions take.
//
// Input: one byte choosing the kind, then the encoded value.
//
// Properties beside "no crash, no leak, no undefined behaviour", for both readings:
//  - a failed read says why;
//  - an accepted value encodes to exactly as many bytes as it was read from, and those
//    bytes read back to the same value;
//  - a value the UI accepts, the engine reads the same (the UI is the stricter reader).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "pelvane/bridge/codec.hpp"

using namespace pelvane::ffi::bridge;
using pelvane::fuzz::require;

namespace {

template <class T, class Reading>
std::optional<T> read_checked(const std::vector<std::uint8_t>& bytes) {
  std::string failure;
  auto value = decode<T, Reading>(bytes, &failure);
  if (!value) {
    require(!failure.empty(), "a failed read says why");
    return value;
  }
  const auto encoded = encode(*value);
  require(encoded.size() == bytes.size(), "a value encodes to as many bytes as it was read from");
  auto again = decode<T, Reading>(encoded);
  require(again && *again == *value, "an encoded value reads back");
  return value;
}

template <class T>
void check(const std::vector<std::uint8_t>& bytes) {
  const auto engine = read_checked<T, EngineReading>(bytes);
  const auto ui = read_checked<T, UiReading>(bytes);
  if (ui) require(engine && *engine == *ui, "a value the UI accepts, the engine reads the same");
}

using Check = void (*)(const std::vector<std::uint8_t>&);

#define PELVANE_FUZZ_CHECK(Name, ignored) &check<Name>,
#define PELVANE_FUZZ_IGNORE(...)
constexpr Check kChecks[] = {
    PELVANE_BRIDGE_RECORDS(PELVANE_FUZZ_CHECK, PELVANE_FUZZ_IGNORE)
    PELVANE_BRIDGE_ENUMS(PELVANE_FUZZ_CHECK, PELVANE_FUZZ_IGNORE)
    &check<text>, &check<bytes>, &check<list<text>>, &check<opt<u16>>, &check<opt<text>>, &check<boolean>,
    &check<i32>, &check<u64>,
};
#undef PELVANE_FUZZ_CHECK
#undef PELVANE_FUZZ_IGNORE

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Check run = kChecks[data[0] % std::size(kChecks)];
  run(std::vector<std::uint8_t>(data + 1, data + size));
  return 0;
}
