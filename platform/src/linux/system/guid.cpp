/*
 * Converts GUIDs to and from the braced text form. Output uses lower-case digits, while parsing
 * takes either case and requires the braces and dashes.
 */
#include "kova/platform/guid.h"

#include <cstdio>

namespace kova::platform {

std::string guidString(const GUID& g) {
    // The text is 38 characters plus the terminator, so 40 bytes are enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool parseGuid(std::string_view text, GUID& out) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    unsigned char bytes[16];
    std::size_t n = 0;
    for (std::size_t i = 1; i < 37;) {
        // Dashes sit at 9, 14, 19 and 24. The runs between them have even length, so a digit pair
        // never straddles a dash, and the last pair starts at 35.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = static_cast<unsigned char>(hi * 16 + lo);
        i += 2;
    }
    // The text gives the high byte first: "01020304" becomes 0x01020304 on any host. out is
    // written only after the whole text has parsed.
    out.Data1 = (static_cast<DWORD>(bytes[0]) << 24) | (static_cast<DWORD>(bytes[1]) << 16) |
                (static_cast<DWORD>(bytes[2]) << 8) | bytes[3];
    out.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    out.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
    return true;
}

}  // namespace kova::platform
