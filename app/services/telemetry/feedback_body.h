// The body of one feedback submission, as canonical JSON.
#pragma once

#include <juce_core/juce_core.h>

// The text when it is three dot-separated runs of 1..10 decimal digits, else empty.
juce::String dottedVersionOrEmpty(const juce::String& text);

// {"app_version":A,"category":C,"message":M,"os_build":O,"schema":"kova.feedback.v1"}, an
// empty version or build written as null.
juce::String makeFeedbackBody(const juce::String& category, const juce::String& message, const juce::String& appVersion,
                              const juce::String& osBuild);
