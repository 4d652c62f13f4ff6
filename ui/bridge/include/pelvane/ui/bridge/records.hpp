#pragma once
// The bridge's records, function ids and value codec, as the UI names them: the engine's own,
// from the one bridge definition both sides are built from. Answers are read with UiReader.

#include "pelvane/bridge/codec.hpp"
#include "pelvane/bridge/content.hpp"
#include "pelvane/bridge/functions.hpp"

namespace pelvane::ui::bridge {

namespace records = ::pelvane::ffi::bridge;

}  // namespace pelvane::ui::bridge
