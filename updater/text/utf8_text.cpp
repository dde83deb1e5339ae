/*
 * Converts between UTF-8 bytes and UTF-16 text through the platform layer; decoding asks for the
 * length first, then fills a text of exactly that size.
 */
#include "updater/text/utf8_text.h"

#include "kova/platform/text.h"

namespace kova::updater {

namespace p = kova::platform;

std::u16string wideFromUtf8(std::string_view bytes) {
    // The platform call takes its length as an int, so longer input is turned away before the
    // cast.
    if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return {};
    const int size = static_cast<int>(bytes.size());
    const int units = p::MultiByteToWideChar(p::CP_UTF8, p::MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (units <= 0) return {};
    std::u16string text(static_cast<std::size_t>(units), u'\0');
    if (p::MultiByteToWideChar(p::CP_UTF8, p::MB_ERR_INVALID_CHARS, bytes.data(), size, text.data(), units) != units)
        return {};
    return text;
}

std::string utf8FromWide(std::u16string_view text) { return p::narrow(text); }

}  // namespace kova::updater
