#pragma once
// Moved to the bridge definition component, which the engine and the UI share; this path stays
// until the engine's own files include the new one.
#include "pelvane/bridge/codec.hpp"
