// The extra header lines a service request may carry: checked before anything is sent, so
// that no text can add a line or smuggle a control character into a request.
#pragma once

#include <juce_core/juce_core.h>

// An empty text passes. Otherwise at most 8192 characters of non-empty lines, each ended by
// CR LF, each a name of 1..64 letters, digits and "-", a ":" and printable ASCII.
bool areValidExtraHeaderLines(const juce::String& lines);
