/*
 * Turns a four-part version text into a single build number, and looks for a marker in raw bytes.
 * Parsing must succeed before the number is built, since its range limits are what keep the 32-bit
 * arithmetic from overflowing.
 */
#include "steam_setup/package/driver_version.h"

#include <algorithm>
#include <functional>

namespace kova::steam_setup {

bool parseDriverVerVersion(std::u16string_view text, std::array<std::uint32_t, 4>& parts) {
    std::size_t closed = 0;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    bool leadingZero = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The end of the text closes a part just as a dot does, so "1.2.3." fails on its empty
        // last part. The count is tested before the store, which keeps a fifth part from being
        // written past the array.
        if (i == text.size() || text[i] == u'.') {
            if (digits == 0 || closed == 4) return false;
            parts[closed++] = value;
            value = 0;
            digits = 0;
            leadingZero = false;
            continue;
        }
        const char16_t c = text[i];
        if (c < u'0' || c > u'9') return false;
        // A lone "0" passes, but "01" is refused at its second digit.
        if (digits == 4 || leadingZero) return false;
        leadingZero = digits == 0 && c == u'0';
        value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        ++digits;
    }
    // The largest text allowed, 4293.99.99.99, gives 4293999999, which fits in 32 bits;
    // 4294.99.99.99 would not. On failure the array may already hold some parts.
    return closed == 4 && parts[0] >= 1 && parts[0] <= 4293 && parts[1] <= 99 && parts[2] <= 99 && parts[3] <= 99;
}

std::uint32_t driverBuildOf(const std::array<std::uint32_t, 4>& parts) {
    return ((parts[0] * 100 + parts[1]) * 100 + parts[2]) * 100 + parts[3];
}

bool containsMarker(std::string_view bytes, std::string_view marker) {
    // An empty marker counts as not found, whereas std::search would report a match at the start.
    if (marker.empty() || marker.size() > bytes.size()) return false;
    const std::boyer_moore_horspool_searcher searcher(marker.begin(), marker.end());
    return std::search(bytes.begin(), bytes.end(), searcher) != bytes.end();
}

}  // namespace kova::steam_setup
