// Reading the machine's RunOnce values that recoveries leave: which kind a value is, whether
// it belongs to one installation, and which copy folder it names. The data is outside bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::updater {

// The texts between successive pairs of double quotes; an unpaired quote ends the list.
std::vector<std::u16string> quotedSegments(std::u16string_view text);
// The kind a RunOnce value name belongs to (1, 2, 4, 8 or 16), 0 for a name not ours.
unsigned runOnceValueKind(std::u16string_view name);

struct RunOnceValue {
    unsigned kind = 0;         // 0: not ours
    bool belongs = false;      // ours and of this installation (the activation value always)
    std::u16string copyFolder;  // the copy folder it names, trailing separators removed, or empty
};
// `data` is the value's text as stored; it is cut at its first NUL.
RunOnceValue readRunOnceValue(std::u16string_view name, std::u16string_view data, std::u16string_view installDir);

}  // namespace kova::updater
