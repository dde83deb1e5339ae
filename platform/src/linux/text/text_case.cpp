/*
 * Changes the case of UTF-16 text with ICU's simple mappings behind the LCMapStringEx interface,
 * taking only the plain lowercase or uppercase flag and no named locale. The output has as many
 * units as the input, so the size query needs no mapping.
 */
#include "kova/platform/text/text_case.h"

#include <unicode/uchar.h>

namespace kova::platform {

namespace {

int failText(DWORD code) {
    SetLastError(code);
    return 0;
}

// One code point's simple mapping; one that would change the unit count keeps its own value.
UChar32 mapped(UChar32 c, bool lower) {
    const UChar32 m = lower ? u_tolower(c) : u_toupper(c);
    // Both values must lie on the same side of 0xFFFF, as that decides between one unit and two.
    return ((m > 0xFFFF) == (c > 0xFFFF)) ? m : c;
}

}  // namespace

int LCMapStringEx(LPCWSTR localeName, DWORD mapFlags, LPCWSTR src, int cchSrc, LPWSTR dest, int cchDest,
                  void* versionInformation, void* reserved, long sortHandle) {
    if (localeName != nullptr && localeName[0] != 0) return failText(ERROR_INVALID_PARAMETER);
    if (versionInformation != nullptr || reserved != nullptr || sortHandle != 0) return failText(ERROR_INVALID_PARAMETER);
    if (mapFlags != LCMAP_LOWERCASE && mapFlags != LCMAP_UPPERCASE) return failText(ERROR_INVALID_FLAGS);
    if (src == nullptr || cchSrc == 0 || cchSrc < -1 || cchDest < 0 || (cchDest > 0 && dest == nullptr))
        return failText(ERROR_INVALID_PARAMETER);
    int length = cchSrc;
    if (length == -1) {
        length = 0;
        while (src[length] != 0) ++length;
        // With -1 the terminator is part of the text, so it is copied and counted.
        ++length;
    }
    if (cchDest == 0) return length;
    if (cchDest < length) return failText(ERROR_INSUFFICIENT_BUFFER);
    const bool lower = mapFlags == LCMAP_LOWERCASE;
    // Each position is read before it is written, so dest may be the same buffer as src.
    for (int i = 0; i < length;) {
        const char16_t unit = src[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            // D801 DC00 gives 0x10400; its lowercase 0x10428 is split again into D801 DC28.
            const UChar32 c = 0x10000 + ((static_cast<UChar32>(unit) - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            const UChar32 m = mapped(c, lower) - 0x10000;
            dest[i] = static_cast<char16_t>(0xD800 + (m >> 10));
            dest[i + 1] = static_cast<char16_t>(0xDC00 + (m & 0x3FF));
            i += 2;
        } else {
            // A lone surrogate maps to itself.
            dest[i] = (unit >= 0xD800 && unit <= 0xDFFF) ? unit : static_cast<char16_t>(mapped(unit, lower));
            ++i;
        }
    }
    return length;
}

}  // namespace kova::platform
