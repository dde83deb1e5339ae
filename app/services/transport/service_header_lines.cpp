/*
 * Checks a block of header lines by cutting it at each CR LF and testing the name and value
 * characters of every line.
 */
#include "app/services/transport/service_header_lines.h"

namespace {

constexpr int kMaxHeaderText = 8192;
constexpr int kMaxNameLength = 64;

bool isNameCharacter(juce::juce_wchar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isValidLine(const juce::String& line) {
    const int colon = line.indexOfChar(':');
    // The colon's index is the length of the name, so this also refuses an empty name (0) and a
    // missing colon (-1).
    if (colon < 1 || colon > kMaxNameLength) return false;
    for (int i = 0; i < colon; ++i) {
        if (!isNameCharacter(line[i])) return false;
    }
    for (int i = colon + 1; i < line.length(); ++i) {
        const juce::juce_wchar c = line[i];
        if (c < 32 || c > 126) return false;
    }
    return true;
}

}  // namespace

bool areValidExtraHeaderLines(const juce::String& lines) {
    if (lines.isEmpty()) return true;
    if (lines.length() > kMaxHeaderText || !lines.endsWith("\r\n")) return false;
    int start = 0;
    while (start < lines.length()) {
        const int end = lines.indexOf(start, "\r\n");
        if (end <= start) return false;  // an empty line, or a CR without its LF at the end
        if (!isValidLine(lines.substring(start, end))) return false;
        // For "X-A: 1", CR LF, "B: 2", CR LF, `start` goes 0, 8, 14, and 14 is the length.
        start = end + 2;
    }
    return true;
}
