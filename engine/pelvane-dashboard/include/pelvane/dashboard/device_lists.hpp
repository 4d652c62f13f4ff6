#pragma once
// The dashboard's lists of devices as the engine's stores change them.

#include "pelvane/context/events.hpp"

namespace pelvane::ffi {

class Engine;

// The paired device takes the place of the entry it was reached through and of the evicted
// devices, under its qr id.
void list_paired_device(Engine& engine, const PairedListing& listing);

}  // namespace pelvane::ffi
