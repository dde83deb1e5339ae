// Stand-in for the plug-in scanner's quarantine until the scan cache lands: the quarantined
// modules are a set that tests fill. Paths compare without regard to ASCII case and to the
// kind of separator, as Windows paths do.
#pragma once

#include <string>

namespace kova {

// True when the module may not be loaded into the engine. Any thread.
bool isPluginQuarantined(const std::string& modulePath);

void quarantinePluginForTesting(const std::string& modulePath);
void clearPluginQuarantineForTesting();

}  // namespace kova
