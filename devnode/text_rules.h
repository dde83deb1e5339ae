// Text comparisons of the helper. Letters fold as the C runtime's "C" locale folds them
// (A-Z and a-z only), so ids compare the same way on every system locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::devnode {

char16_t upperUnit(char16_t unit);
char16_t lowerUnit(char16_t unit);
std::u16string upperCaseText(std::u16string_view text);
std::u16string lowerCaseText(std::u16string_view text);
bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b);
// <0, 0, >0 as _wcsicmp: the texts compared after upper-casing, unit by unit.
int compareIgnoringCase(std::u16string_view a, std::u16string_view b);
void sortIgnoringCase(std::vector<std::u16string>& texts);
// A CR or LF anywhere: such a text cannot be one line of a record.
bool hasLineBreak(std::u16string_view text);

}  // namespace kova::devnode
