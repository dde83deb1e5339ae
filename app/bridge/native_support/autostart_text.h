// The Run value's text for the program, and what a stored text means for it.
#pragma once

#include <string>

namespace kova::bridge {

struct AutostartState {
    bool enabled = false;
    bool minimized = false;
};

// A quotation mark, the executable's path, a quotation mark, then " --start-minimized" when
// minimised.
std::u16string autostartCommandText(const std::u16string& executablePath, bool minimized);

// Enabled only for exactly one of the two texts of the executable (compared exactly); an
// unknown executable (empty path) recognises nothing.
AutostartState autostartStateOfText(const std::u16string& text, const std::u16string& executablePath);

}  // namespace kova::bridge
