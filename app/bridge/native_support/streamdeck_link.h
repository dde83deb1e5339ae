// The link capability the Stream Deck companion leaves in the user's roaming data folder,
// taken only when it is exactly the version 2 document.
#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

inline constexpr int kStreamDeckLinkPort = 27620;
inline constexpr std::size_t kStreamDeckLinkFileLimit = 4096;

// %APPDATA%\KOVA\streamdeck-link-token.json; empty when the folder cannot be told.
std::u16string streamDeckLinkFile();

// The token of a link document: one JSON object of exactly "version" 2, a 43-character
// URL-safe Base64 "token", "port" 27620 and "pid" 1 or more (numbers after the value's
// integer conversion). Nothing for anything else.
std::optional<juce::String> streamDeckTokenOf(const std::string& documentText);
