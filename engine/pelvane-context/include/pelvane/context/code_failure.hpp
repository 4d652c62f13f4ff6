#pragma once
// The failure of an engine operation: a stable dotted code and, for logs and tools, a
// detail text. Callers branch on code only.

#include <string>
#include <string_view>

#include "pelvane/base/result.hpp"

namespace pelvane::ffi {

struct CodeFailure {
  std::string code;
  std::string detail;  // may be empty
};

inline CodeFailure code_failure(std::string_view code, std::string detail = {}) {
  return CodeFailure{std::string(code), std::move(detail)};
}

template <class T>
using CodeResult = Result<T, CodeFailure>;

}  // namespace pelvane::ffi
