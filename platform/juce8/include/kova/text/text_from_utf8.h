// juce::String from outside bytes. JUCE reads UTF-8 without checking it: a sequence cut short
// at the end is read past the buffer and overlong forms are taken, and a U+0000 ends the
// string early. Bytes that come from a peer, a file or the network pass here first.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "kova/platform/text.h"

namespace kova::text {

// True and the text when `bytes` are well-formed UTF-8 without U+0000; false and an empty
// text otherwise.
inline bool textFromUtf8(const char* bytes, std::size_t size, juce::String& out) {
    out = {};
    if (size == 0) return true;
    if (bytes == nullptr || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    const std::string_view view(bytes, size);
    std::u16string checked;
    if (view.find('\0') != std::string_view::npos || !kova::platform::utf8ToUtf16(view, checked)) return false;
    out = juce::String::fromUTF8(bytes, static_cast<int>(size));
    return true;
}

}  // namespace kova::text
