// One cable's object of a "cables" meter frame.
#pragma once

#include <string>

#include "engine/core/engine.h"

namespace kova {

// Appends {"cable":...,"midiActivity":...} for `cable`; a value that is not finite is
// written as 0 at its member's precision.
void appendMeterCable(std::string& frame, unsigned cable, const CableMeterSnapshot& meters);

}  // namespace kova
