/*
 * Folds UTF-16 text one code unit at a time, shifting only ASCII letters by 32. Equality and
 * sorting both go through the one three-way comparison, so two texts are equal exactly when
 * neither sorts before the other.
 */
#include "devnode/text_rules.h"

#include <algorithm>

namespace kova::devnode {

char16_t upperUnit(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit; }

char16_t lowerUnit(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; }

std::u16string upperCaseText(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& unit : out) unit = upperUnit(unit);
    return out;
}

std::u16string lowerCaseText(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& unit : out) unit = lowerUnit(unit);
    return out;
}

// Folding up rather than down decides where the units between Z and a fall: "ab" sorts before
// "a_", since B (0x42) is below _ (0x5F). When one text is a prefix of the other, the shorter
// comes first.
int compareIgnoringCase(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = upperUnit(a[i]);
        const char16_t y = upperUnit(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && compareIgnoringCase(a, b) == 0;
}

bool hasLineBreak(std::u16string_view text) { return text.find_first_of(u"\r\n") != std::u16string_view::npos; }

void sortIgnoringCase(std::vector<std::u16string>& texts) {
    // Stable, so texts that differ only in case keep their incoming order.
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::u16string& a, const std::u16string& b) { return compareIgnoringCase(a, b) < 0; });
}

}  // namespace kova::devnode
