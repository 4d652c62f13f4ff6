#pragma once
// The numbered bridge functions as C++ names. Function's values are the definition's ids, the
// ones the engine's dispatcher answers to; Signature<F> gives a function's name, its argument
// kinds in wire order, its result and whether it answers a failure with a text. The UI names
// every function it calls by its Function and checks its arguments and result against the
// signature, so a function added to the definition renumbers the dispatcher and the UI's calls
// in the same build, and a call that no longer fits its function does not compile.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "pelvane/bridge/records.hpp"

namespace pelvane::ffi::bridge {

#define PELVANE_BRIDGE_FUNCTION_ID(id, name, args, result) name = id,
enum class Function : std::int32_t { PELVANE_BRIDGE_FUNCTIONS(PELVANE_BRIDGE_FUNCTION_ID) };
#undef PELVANE_BRIDGE_FUNCTION_ID

constexpr std::int32_t function_id(Function function) { return static_cast<std::int32_t>(function); }

struct FunctionName {
  std::int32_t id;
  std::string_view name;
};
#define PELVANE_BRIDGE_FUNCTION_NAME(id, name, args, result) FunctionName{id, #name},
inline constexpr FunctionName kFunctionNames[] = {PELVANE_BRIDGE_FUNCTIONS(PELVANE_BRIDGE_FUNCTION_NAME)};
#undef PELVANE_BRIDGE_FUNCTION_NAME

// Ids are the positions of the names in alphabetical order, from 1, with no gaps.
constexpr bool ids_are_alphabetical_positions() {
  std::int32_t position = 0;
  for (const FunctionName& f : kFunctionNames) {
    if (f.id != ++position || (position > 1 && !(kFunctionNames[position - 2].name < f.name))) return false;
  }
  return position == PELVANE_BRIDGE_FUNCTION_COUNT;
}
static_assert(ids_are_alphabetical_positions(), "function ids must be the alphabetical positions of their names");

namespace signature {

// The kinds of a signature beyond the record kinds. They name a shape only; each side reads and
// writes them in its own way (a stream's port as decimal text, a UI function's handle as 64 bits).
struct StreamPort {};
struct UiFunctionHandle {};
template <class T>
struct Fallible {};  // T, or a failure text

template <class Result>
inline constexpr bool answers_failure_text = false;
template <class T>
inline constexpr bool answers_failure_text<Fallible<T>> = true;

template <Function F>
struct Of;

#define PELVANE_BRIDGE_UNPAREN(...) __VA_ARGS__
#define PELVANE_BRIDGE_SIGNATURE(id, function, args, result)                \
  template <>                                                               \
  struct Of<Function::function> {                                           \
    static constexpr std::string_view name = #function;                     \
    using Arguments = std::tuple<PELVANE_BRIDGE_UNPAREN args>;              \
    using Result = result;                                                  \
    static constexpr bool fallible = answers_failure_text<result>;          \
  };
PELVANE_BRIDGE_FUNCTIONS(PELVANE_BRIDGE_SIGNATURE)
#undef PELVANE_BRIDGE_SIGNATURE
#undef PELVANE_BRIDGE_UNPAREN

}  // namespace signature

template <Function F>
using Signature = signature::Of<F>;

}  // namespace pelvane::ffi::bridge
