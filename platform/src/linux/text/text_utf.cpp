/*
 * Converts between UTF-8 and UTF-16 and parses decimal numbers from UTF-16 text. The two
 * conversion loops push their output one unit at a time into a callable sink, so the same code can
 * count, fill a fixed buffer or grow a string. In strict mode they stop at the first malformed
 * sequence; otherwise they put U+FFFD in its place and go on. The Win32-style functions add
 * argument checks and error codes on top.
 */
#include <cstring>

#include "kova/platform/text.h"
#include "kova/platform/text/well_formed_utf8.h"

namespace kova::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `in[i]`; false for overlong forms, surrogates,
// values above U+10FFFF and broken sequences. On failure `i` moves past the maximal
// invalid subpart, so lenient decoding yields one U+FFFD per subpart (as Windows does).
bool decodeUtf8(const unsigned char* in, std::size_t size, std::size_t& i, char32_t& cp) {
    unsigned char b0 = in[i];
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    std::size_t len = 0;
    // The range allowed for the second byte; some lead bytes narrow it below. Later bytes may be
    // anything from 0x80 to 0xBF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out, since they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        ++i;
        return false;
    }
    for (std::size_t j = 1; j < len; ++j) {
        // A byte beyond the input reads as 0, so nothing past the end is touched.
        unsigned char b = i + j < size ? in[i + j] : 0;
        unsigned char min = j == 1 ? lo : 0x80;
        unsigned char max = j == 1 ? hi : 0xBF;
        if (i + j >= size || b < min || b > max) {
            // The offending byte is not consumed, as it may start a new character. E2 82 41 fails
            // at j = 2, so the two bytes are skipped and 41 decodes next as A. Because j is at
            // least 1, the caller's loop moves on.
            i += j;
            return false;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    i += len;
    return true;
}

template <class Sink>
bool utf8ToUtf16Impl(const unsigned char* in, std::size_t size, bool strict, Sink&& sink) {
    std::size_t i = 0;
    while (i < size) {
        char32_t cp = 0;
        if (!decodeUtf8(in, size, i, cp)) {
            // Units before the bad sequence have already reached the sink, so callers must discard
            // them on failure.
            if (strict) return false;
            cp = kReplacement;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
            cp -= 0x10000;
            sink(static_cast<char16_t>(0xD800 + (cp >> 10)));
            sink(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            sink(static_cast<char16_t>(cp));
        }
    }
    return true;
}

// Writes one to four bytes without checking for surrogates; utf16ToUtf8Impl replaces or rejects
// those before calling.
template <class Sink>
void appendUtf8(char32_t cp, Sink&& sink) {
    if (cp < 0x80) {
        sink(static_cast<char>(cp));
    } else if (cp < 0x800) {
        sink(static_cast<char>(0xC0 | (cp >> 6)));
        sink(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        sink(static_cast<char>(0xE0 | (cp >> 12)));
        sink(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        sink(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        sink(static_cast<char>(0xF0 | (cp >> 18)));
        sink(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        sink(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        sink(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

template <class Sink>
bool utf16ToUtf8Impl(const char16_t* in, std::size_t size, bool strict, Sink&& sink) {
    for (std::size_t i = 0; i < size; ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 < size && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
                // Skips the low half, which is already part of cp.
                ++i;
            } else {
                if (strict) return false;
                cp = kReplacement;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (strict) return false;
            cp = kReplacement;
        }
        appendUtf8(cp, sink);
    }
    return true;
}

// The Win32 output contract of both conversions: a zero size only counts, a short
// buffer fails with ERROR_INSUFFICIENT_BUFFER, invalid input with ERROR_NO_UNICODE_TRANSLATION.
template <class Unit, class Convert>
int convertWithWin32Contract(Unit* dst, int capacity, Convert&& convert) {
    // Counts units accepted so far; with capacity 0 the sink stores nothing and this becomes the
    // required size.
    std::size_t count = 0;
    bool overflow = false;
    bool ok = convert([&](Unit unit) {
        if (capacity > 0) {
            if (count >= static_cast<std::size_t>(capacity)) {
                // Conversion carries on after the buffer is full, so malformed input further along
                // is still found.
                overflow = true;
                return;
            }
            dst[count] = unit;
        }
        ++count;
    });
    // Tested before overflow, so malformed input wins over a short buffer. In both cases dst may
    // already hold part of the output.
    if (!ok) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (overflow) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(count);
}

}  // namespace

// Counts units before the terminator; null counts as empty.
std::size_t wideLength(const char16_t* text) {
    if (!text) return 0;
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int cchSrc, WCHAR* dst, int cchDst) {
    if (codePage != CP_UTF8 || (flags & ~MB_ERR_INVALID_CHARS) != 0 || !src || cchSrc == 0 || cchDst < 0 ||
        (cchDst > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means terminated text, and the terminator is converted and counted too: A
    // with -1 gives 2.
    std::size_t size = cchSrc < 0 ? std::strlen(src) + 1 : static_cast<std::size_t>(cchSrc);
    return convertWithWin32Contract<char16_t>(dst, cchDst, [&](auto&& sink) {
        return utf8ToUtf16Impl(reinterpret_cast<const unsigned char*>(src), size, (flags & MB_ERR_INVALID_CHARS) != 0,
                               sink);
    });
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int cchSrc, char* dst, int cbDst,
                        const char* defaultChar, BOOL* usedDefaultChar) {
    // UTF-8 takes neither a default character nor its flag, as on Windows.
    if (codePage != CP_UTF8 || (flags & ~WC_ERR_INVALID_CHARS) != 0 || !src || cchSrc == 0 || cbDst < 0 ||
        (cbDst > 0 && !dst) || defaultChar || usedDefaultChar) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The same rule applies here: the added unit carries the terminator into the output.
    std::size_t size = cchSrc < 0 ? wideLength(src) + 1 : static_cast<std::size_t>(cchSrc);
    return convertWithWin32Contract<char>(dst, cbDst, [&](auto&& sink) {
        return utf16ToUtf8Impl(src, size, (flags & WC_ERR_INVALID_CHARS) != 0, sink);
    });
}

// Strict: on malformed input it returns false and leaves out empty, because the partial text stays
// in a local string.
bool utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    std::u16string result;
    // Enough in every case, since no UTF-8 sequence yields more units than it has bytes.
    result.reserve(in.size());
    if (!utf8ToUtf16Impl(reinterpret_cast<const unsigned char*>(in.data()), in.size(), true,
                         [&](char16_t unit) { result.push_back(unit); })) {
        return false;
    }
    out = std::move(result);
    return true;
}

bool utf16ToUtf8(std::u16string_view in, std::string& out) {
    out.clear();
    std::string result;
    // Only a starting size, as one unit can become three bytes.
    result.reserve(in.size());
    if (!utf16ToUtf8Impl(in.data(), in.size(), true, [&](char byte) { result.push_back(byte); })) return false;
    out = std::move(result);
    return true;
}

// The lenient form: it has no failure result and puts U+FFFD where the input is malformed.
std::u16string widen(std::string_view in) {
    std::u16string result;
    utf8ToUtf16Impl(reinterpret_cast<const unsigned char*>(in.data()), in.size(), false,
                    [&](char16_t unit) { result.push_back(unit); });
    return result;
}

// Lenient as well; a lone surrogate becomes the three bytes of U+FFFD.
std::string narrow(std::u16string_view in) {
    std::string result;
    utf16ToUtf8Impl(in.data(), in.size(), false, [&](char byte) { result.push_back(byte); });
    return result;
}

std::string wellFormedUtf8(std::string_view in) {
    std::string result;
    result.reserve(in.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0;
    while (i < in.size()) {
        const std::size_t start = i;
        char32_t cp = 0;
        // Valid sequences are copied byte for byte. On failure i has moved past the bad part, so
        // 41 FF 42 keeps both letters with one replacement between them.
        if (decodeUtf8(bytes, in.size(), i, cp)) result.append(in.substr(start, i - start));
        else result.append("\xEF\xBF\xBD");
    }
    return result;
}

int wtoi(const char16_t* text) {
    if (!text) return 0;
    std::size_t i = 0;
    while (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')) ++i;
    bool negative = false;
    if (text[i] == u'-' || text[i] == u'+') {
        negative = text[i] == u'-';
        ++i;
    }
    // MSVC's _wtoi saturates on overflow.
    std::int64_t value = 0;
    while (text[i] >= u'0' && text[i] <= u'9') {
        // Past 0x80000000 the result is out of range for either sign, so further digits are only
        // skipped. This also keeps the 64-bit value from overflowing.
        if (value <= 0x80000000LL) value = value * 10 + (text[i] - u'0');
        ++i;
    }
    // The sign is applied before the range checks, so -2147483648 comes out exactly while its
    // positive form is clamped to 2147483647.
    if (negative) value = -value;
    if (value > 0x7FFFFFFFLL) return 0x7FFFFFFF;
    if (value < -0x80000000LL) return static_cast<int>(-0x7FFFFFFFLL - 1);
    return static_cast<int>(value);
}

// Parses decimal only; another base returns 0 with end at the start of the text.
std::uint32_t wcstoul(const char16_t* text, const char16_t** end, int base) {
    if (end != nullptr) *end = text;
    if (!text || base != 10) return 0;
    std::size_t i = 0;
    while (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')) ++i;
    bool negative = false;
    if (text[i] == u'-' || text[i] == u'+') {
        negative = text[i] == u'-';
        ++i;
    }
    // Without a digit end still points at the start, not past the spaces or sign, which tells the
    // caller that nothing was parsed.
    if (text[i] < u'0' || text[i] > u'9') return 0;
    std::uint64_t value = 0;
    bool overflow = false;
    while (text[i] >= u'0' && text[i] <= u'9') {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - u'0');
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            // Clamping keeps the next multiplication within 64 bits, and the flag remembers the
            // overflow. The remaining digits are still read, so end lands after the whole number.
            value = 0xFFFFFFFFull;
        }
        ++i;
    }
    if (end != nullptr) *end = text + i;
    // Overflow takes precedence over a minus sign.
    if (overflow) return 0xFFFFFFFFu;
    const auto magnitude = static_cast<std::uint32_t>(value);
    // Negation wraps modulo 2^32, so -1 gives 0xFFFFFFFF.
    return negative ? static_cast<std::uint32_t>(0u - magnitude) : magnitude;
}

}  // namespace kova::platform
