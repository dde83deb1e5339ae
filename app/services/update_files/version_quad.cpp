/*
 * Parses in one pass into a local array that reaches the caller only after the last digit was
 * accepted, so a refusal leaves zeros.
 */
#include "app/services/update_files/version_quad.h"

bool parseVersionQuad(const juce::String& text, std::array<std::uint32_t, 4>& out) {
    out = {0, 0, 0, 0};
    if (text.isEmpty() || text.startsWithChar('.') || text.endsWithChar('.') || text.contains("..")) return false;
    std::array<std::uint32_t, 4> parts{0, 0, 0, 0};
    std::size_t count = 0;
    std::uint64_t value = 0;
    int digits = 0;
    for (auto it = text.getCharPointer(); !it.isEmpty(); ++it) {
        const juce::juce_wchar c = *it;
        if (c == '.') {
            // With three parts closed, another dot would start a fifth.
            if (digits == 0 || count == 3) return false;
            parts[count++] = static_cast<std::uint32_t>(value);
            value = 0;
            digits = 0;
            continue;
        }
        if (c < '0' || c > '9' || ++digits > 10) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 4294967295ull) return false;
    }
    if (digits == 0) return false;
    // No dot closes the last part: "2.1" arrives with count 1, giving 2, 1, 0, 0.
    parts[count] = static_cast<std::uint32_t>(value);
    out = parts;
    return true;
}
