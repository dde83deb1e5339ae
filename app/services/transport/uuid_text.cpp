/*
 * Makes version-4 UUID texts from system random bytes and checks UUID and digest texts character
 * by character. The checks rest on one lower-case digit test, so upper-case digits are refused
 * throughout.
 */
#include "app/services/transport/uuid_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "kova/platform/security/crypto.h"

namespace {

bool isLowerHex(juce::juce_wchar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isDashPosition(int index) { return index == 8 || index == 13 || index == 18 || index == 23; }

}  // namespace

bool makeUuidV4(juce::String& out) {
    out.clear();
    std::array<std::uint8_t, 16> bytes{};
    if (!kova::platform::BCRYPT_SUCCESS(kova::platform::BCryptGenRandom(
            nullptr, bytes.data(), static_cast<kova::platform::ULONG>(bytes.size()),
            kova::platform::BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return false;
    }
    // Byte 6 keeps its low four bits under version 4 (0xAB becomes 0x4B); byte 8 keeps its low six
    // under the variant (0xFF becomes 0xBF).
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    char text[37];
    int at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = kHex[bytes[i] >> 4];
        text[at++] = kHex[bytes[i] & 15];
    }
    text[at] = 0;
    // The random bytes are not left behind on the stack.
    volatile std::uint8_t* wipe = bytes.data();
    // Writing through a volatile pointer keeps the compiler from dropping stores that nothing
    // reads.
    for (std::size_t i = 0; i < bytes.size(); ++i) wipe[i] = 0;
    out = juce::String(text);
    if (out.length() != 36 || out[14] != '4' || !juce::String("89ab").containsChar(out[19])) {
        out.clear();
        return false;
    }
    return true;
}

bool isUuidText(const juce::String& text) {
    if (text.length() != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const juce::juce_wchar c = text[i];
        if (isDashPosition(i) ? c != '-' : !isLowerHex(c)) return false;
    }
    return true;
}

bool isRfcUuidText(const juce::String& text) {
    // The shape check comes first, so positions 14 and 19 exist.
    return isUuidText(text) && text[14] >= '1' && text[14] <= '8' && juce::String("89ab").containsChar(text[19]);
}

bool isNonZeroHex64(const juce::String& text) {
    if (text.length() != 64) return false;
    bool nonZero = false;
    for (int i = 0; i < 64; ++i) {
        const juce::juce_wchar c = text[i];
        if (!isLowerHex(c)) return false;
        nonZero = nonZero || c != '0';
    }
    return nonZero;
}
