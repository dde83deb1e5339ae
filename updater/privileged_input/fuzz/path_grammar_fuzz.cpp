// Any text (UTF-16 units) through the path grammar: no fault, and what it accepts holds what
// the grammar promises: a drive path whose components are all safe names and join back into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/privileged_input/privileged_input.h"

namespace pi = kova::privileged_input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    std::vector<std::u16string> components;
    if (pi::parsePath(text, components)) {
        if (text.size() < 3 || text.size() > pi::kMaxPathUnits || text[1] != u':' || text[2] != u'\\') std::abort();
        std::u16string joined = text.substr(0, 3);
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (!pi::isSafeComponentName(components[i])) std::abort();
            if (i > 0) joined += u'\\';
            joined += components[i];
        }
        if (joined != text || !pi::isValidAbsolutePath(text)) std::abort();
    } else if (!components.empty()) {
        std::abort();
    }
    if (pi::isSafeComponentName(text)) {
        if (text.empty() || text.size() > 255 || text.find_first_of(u"\\/:<>\"|?*") != std::u16string::npos) std::abort();
    }
    (void)pi::leafName(text);
    return 0;
}
