// The running Windows' version as the service and the page are told it.
#pragma once

#include <juce_core/juce_core.h>

// "major.minor.build" from ntdll's RtlGetVersion; empty when the module, the entry or the
// call fails.
juce::String getOsBuildString();
