// The installation's record of its component versions, as the update client reads it.
#pragma once

#include <juce_core/juce_core.h>

// The object of "versions.json" in the running program's folder; void when the file is
// missing, empty, larger than 64 KiB or not a JSON object.
juce::var readVersionsJson();
