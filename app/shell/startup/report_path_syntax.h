// The syntax a report path must have before any folder on it is looked at.
#pragma once

#include <string>

// A plain absolute ASCII DOS path of a .json file, at most 240 units, of components without
// reserved device names, dots-only names or trailing dots and spaces.
bool isReportPathSyntaxValid(const std::u16string& path);
