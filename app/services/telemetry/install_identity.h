// The persistent install id: a random version-4 UUID kept in "telemetry.json" in the per-user
// data folder, read in either case and used in lower case.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Clears `out`; true with the file's bytes when 1..maxBytes bytes were read.
bool readFileBounded(const juce::File& file, juce::int64 maxBytes, std::string& out);
// The same as UTF-8 text: false also for bytes that are not well-formed UTF-8.
bool readTextFileBounded(const juce::File& file, juce::int64 maxBytes, juce::String& out);

// A version-4 UUID text with hex digits of either case → true and `out` in lower case.
bool acceptStoredInstallId(const juce::var& value, juce::String& out);

// Reads the id from `telemetryJson` (a drive path), or makes a new one and writes the file
// (the toolkit's multi-line JSON with CR LF). Empty when no id could be made.
juce::String loadOrCreateInstallId(const std::u16string& telemetryJson);
