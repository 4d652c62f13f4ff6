#pragma once
// The shapes of the compiled message tables. The generator emits constant data of these
// types; nothing here is read from a file at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pelvane::ui::l10n {

enum class ArgType : std::uint8_t { text, integer };

// One argument of a formatted message, in the order the message declares.
using Argument = std::variant<std::string_view, std::int64_t>;

// CLDR plural categories, in the order the templates list their cases.
enum class PluralCase : std::uint8_t { zero, one, two, few, many, other };
inline constexpr std::size_t plural_case_count = 6;

namespace detail {

struct Sequence;

enum class PieceKind : std::uint8_t { literal, argument, plural };

// A literal, an inserted argument, or a pluralised piece selected by an integer argument.
struct Piece {
    PieceKind kind;
    std::uint8_t argument;  // argument and plural pieces
    std::string_view text;  // literal pieces
    std::array<const Sequence*, plural_case_count> cases;  // plural pieces; null = not supplied
};

struct Sequence {
    const Piece* pieces;
    std::size_t count;
};

struct KeyInfo {
    std::string_view name;
    std::span<const std::string_view> argument_names;
    std::span<const ArgType> argument_types;
};

}  // namespace detail
}  // namespace pelvane::ui::l10n
