/*
 * Checks the text forms of values kept in the journal and orders dotted versions. Validation and
 * comparison of versions go through one parser, so a text can be compared exactly when it is
 * accepted as a version. The other checks match a fixed layout character by character. Only ASCII
 * digits and letters count, whatever the locale, and no state is kept between calls.
 */
#include "updater/state/journal_values.h"

#include <array>
#include <cstdint>

namespace kova::updater {
namespace {

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Groups that the text lacks stay 0, so "1.2" gives {1, 2, 0, 0}. After a false return the array
// may be partly filled and must not be used.
bool parseDotted(std::u16string_view text, std::array<std::uint32_t, 4>& groups) {
    groups = {};
    if (text.empty() || text.size() > 40) return false;
    std::size_t group = 0;
    std::uint64_t value = 0;
    bool digits = false;
    for (char16_t c : text) {
        if (c == u'.') {
            // Refuses an empty group, as in ".1" or "1..2", and a fifth group, as in "1.2.3.4.5".
            if (!digits || ++group >= 4) return false;
            value = 0;
            digits = false;
            continue;
        }
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - u'0');
        // Checking after each digit keeps the value below 2^32 before the next multiplication, so
        // the 64-bit sum cannot overflow.
        if (value > 0xFFFFFFFFull) return false;
        groups[group] = static_cast<std::uint32_t>(value);
        digits = true;
    }
    // False here means that the text ended in a dot, as in "1.2.".
    return digits;
}

// Checks nothing itself: the caller must have made sure that the range lies inside the text and
// holds digits only.
int number(std::u16string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - u'0');
    return value;
}

}  // namespace

bool isDottedVersion(std::u16string_view text) {
    std::array<std::uint32_t, 4> groups{};
    return parseDotted(text, groups);
}

int compareVersions(std::u16string_view a, std::u16string_view b) {
    std::array<std::uint32_t, 4> left{};
    std::array<std::uint32_t, 4> right{};
    // A caller that must tell "equal" from "not a version" has to ask isDottedVersion first.
    if (!parseDotted(a, left) || !parseDotted(b, right)) return 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (left[i] != right[i]) return left[i] > right[i] ? 1 : -1;
    }
    return 0;
}

bool isDriverVerDate(std::u16string_view text) {
    if (text.size() != 10 || text[2] != u'/' || text[5] != u'/') return false;
    constexpr std::size_t kDigitsAt[] = {0, 1, 3, 4, 6, 7, 8, 9};
    for (std::size_t i : kDigitsAt) {
        if (!isDigit(text[i])) return false;
    }
    const int month = number(text, 0, 2);
    const int day = number(text, 3, 2);
    const int year = number(text, 6, 4);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 2000 && year <= 9999;
}

bool isOemInfName(std::u16string_view text) {
    // The shortest match is "oem0.inf", 8 characters. This also keeps size() - 4 below from
    // wrapping round.
    if (text.size() < 8) return false;
    const std::u16string_view head = u"oem";
    const std::u16string_view tail = u".inf";
    for (std::size_t i = 0; i < 3; ++i) {
        if (lower(text[i]) != head[i]) return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (lower(text[text.size() - 4 + i]) != tail[i]) return false;
    }
    for (std::size_t i = 3; i < text.size() - 4; ++i) {
        if (!isDigit(text[i])) return false;
    }
    return true;
}

bool isBackupOwnerId(std::u16string_view text) {
    if (text.size() != 32) return false;
    for (char16_t c : text) {
        if (!isDigit(c) && !(lower(c) >= u'a' && lower(c) <= u'f')) return false;
    }
    return true;
}

}  // namespace kova::updater
