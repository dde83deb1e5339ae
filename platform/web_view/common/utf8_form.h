// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF, no cut sequence. JUCE's own check lets overlong forms through, and a JUCE string
// holding an overlong NUL is measured and copied at different lengths.
#pragma once

#include <cstddef>
#include <string_view>

namespace kova::web {

inline bool isWellFormedUtf8(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char b0 = in[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (size - i < length) return false;
        for (std::size_t j = 1; j < length; ++j) {
            const unsigned char b = in[i + j];
            if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kova::web
