/*
 * Reduces a folder path to one spelling and hashes that, so paths differing only in case or
 * trailing separators give the same text.
 */
#include "common/install_dir_hash.h"

#include <cstdint>
#include <limits>

#include "kova/platform/text/text_case.h"

namespace kova {

namespace p = kova::platform;

bool normalizeInstallDir(std::u16string_view text, std::u16string& out) {
    // Emptied before `text` is used, so `text` must not be a view into `out`.
    out.clear();
    while (text.size() > 3 && (text.back() == u'\\' || text.back() == u'/')) text.remove_suffix(1);
    if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    std::u16string lowered(text.size(), u'\0');
    const int n = p::LCMapStringEx(u"", p::LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()), lowered.data(),
                                   static_cast<int>(lowered.size()), nullptr, nullptr, 0);
    if (n <= 0) return false;
    lowered.resize(static_cast<std::size_t>(n));
    out = std::move(lowered);
    return true;
}

std::u16string installDirTaskHash(std::u16string_view installDir) {
    std::u16string normalized;
    if (!normalizeInstallDir(installDir, normalized)) return {};
    constexpr std::uint64_t kPrime = 0x100000001b3ull;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char16_t unit : normalized) {
        // Both bytes count even when the high one is zero: u'k' feeds 0x6B, then 0x00. The
        // unsigned product wraps modulo 2^64.
        hash = (hash ^ (unit & 0xFFu)) * kPrime;
        hash = (hash ^ ((unit >> 8) & 0xFFu)) * kPrime;
    }
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text(16, u'0');
    // The lowest digit comes out first, so filling runs backwards; a hash of 0x2F would give
    // fourteen zeros, then 2F.
    for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = kDigits[hash & 0xFu];
    return text;
}

}  // namespace kova
