// Which telemetry exchanges exist: the method and path of each, and the content its body has.
#pragma once

#include <juce_core/juce_core.h>

// "application/json" or "application/octet-stream" for a POST that may carry that body, "-"
// for a GET without one, empty for anything else. Crash paths name a lower-case version-4
// UUID and end at "/status" or "/body".
juce::String telemetryContentTypeForPath(const juce::String& method, const juce::String& path);
