// What the page may send as user feedback: the category word and a message of allowed
// characters, measured after NFC normalisation.
#pragma once

#include <juce_core/juce_core.h>

// True when the category is the text "bug", "feature" or "other" and the message is a text
// of 1 to 2000 UTF-16 units (and at most 8192 UTF-8 bytes) of allowed characters after NFC;
// `normalised` then holds the message as normalised, else it is empty.
bool validateFeedback(const juce::var& category, const juce::var& message, juce::String& normalised);

// The message in NFC through the layer: the size query, then up to four conversions, each
// retried with the size the layer reports when the buffer was short. Empty on any other failure.
std::u16string normalizeToNfc(const std::u16string& text);
