// Pure helpers on path texts that every part of the update helper uses.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

// Trailing backslashes and slashes go while more than 3 units remain ("C:\" keeps its own).
std::u16string trimTrailingSeparators(std::u16string_view text);
// The running program's full path; empty when it cannot be told or does not fit 260 units
// (a cut path would be compared as if it were whole).
std::u16string currentExecutablePath();
// The text before the last backslash or slash; empty when there is none.
std::u16string parentDirectory(std::u16string_view path);
// Both made absolute (GetFullPathNameW, 260 units), then the path's first units compared
// without regard to case with the folder and one backslash.
bool isPathInsideDirectory(std::u16string_view path, std::u16string_view folder);
// The text between two double quotes, nothing escaped.
std::u16string quoteArgument(std::u16string_view text);

// Same length and equal without regard to ASCII case.
bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b);

}  // namespace kova::updater
