// The notices text installed with the application, refused whole when it is missing, empty,
// oversized, unreadable or not well-formed UTF-8, with a message that names what to repair.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

struct NoticesResult {
    bool ok = false;
    juce::String text;
    juce::String error;
};

inline constexpr std::size_t kNoticesSizeLimit = 16777216;

// Looks in "ui\compliance", then "compliance", below `applicationFolder` (the running
// executable's folder) for THIRD-PARTY-NOTICES.txt.
NoticesResult readThirdPartyNotices(const std::u16string& applicationFolder);

// Well-formed UTF-8 by the Unicode standard's table, without NUL bytes.
bool isWellFormedNoticesText(const unsigned char* bytes, std::size_t size);
