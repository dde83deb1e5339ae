// Whether a module may be loaded into the engine: not while the probe marker names it or
// the scan cache holds a current quarantine of it. Paths compare without regard to ASCII
// case and to the kind of separator, as Windows paths do.
#pragma once

#include <string>

namespace kova {

// Reads the marker and the cache afresh on each call. Any thread; takes no lock.
bool isPluginQuarantined(const std::string& modulePath);

}  // namespace kova
