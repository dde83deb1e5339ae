/*
 * Converts between UTF-8 and UTF-16, asking the platform for the length first and then filling a
 * string of that size. Empty input, input above INT_MAX units and a failed conversion all give an
 * empty string, so callers can't tell them apart.
 */
#include "engine/ipc/transport/text_conversion.h"

#include <climits>

#include "kova/platform/text.h"

namespace kova {

namespace p = kova::platform;

std::u16string utf8ToWide(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int length = static_cast<int>(text.size());
    // A null output only counts. The explicit length means no terminator is needed or counted.
    const int needed = p::MultiByteToWideChar(p::CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::u16string wide(static_cast<std::size_t>(needed), u'\0');
    const int written = p::MultiByteToWideChar(p::CP_UTF8, 0, text.data(), length, wide.data(), needed);
    if (written <= 0) return {};
    wide.resize(static_cast<std::size_t>(written));
    return wide;
}

// Lengths differ between the forms: one euro sign is one UTF-16 unit but three bytes.
std::string wideToUtf8(std::u16string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int length = static_cast<int>(text.size());
    const int needed = p::WideCharToMultiByte(p::CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    const int written =
        p::WideCharToMultiByte(p::CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
    if (written <= 0) return {};
    narrow.resize(static_cast<std::size_t>(written));
    return narrow;
}

}  // namespace kova
