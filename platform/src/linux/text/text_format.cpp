/*
 * Formats text by Microsoft's printf rules from either a UTF-16 or a narrow format and sends the
 * result to a sink as bytes. The core loop copies literal runs, parses each conversion and fetches
 * its argument. Numbers go through snprintf with a rebuilt conversion, while characters and
 * strings are padded and written directly. Wide text is encoded as UTF-8 and narrow text passes
 * through unchanged. The wrappers collect the bytes in a string or widen them into a bounded
 * UTF-16 buffer.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kova/platform/text.h"

namespace kova::platform {

namespace {

// Reads the format one unit at a time, whichever width it has.
struct FormatCursor {
    // When set, it decides the width and narrow is not looked at.
    const char16_t* wide;
    const char* narrow;
    std::size_t pos = 0;

    // Narrow units go through unsigned char, so bytes from 0x80 up do not turn into huge values by
    // sign extension.
    char32_t peek(std::size_t ahead = 0) const {
        return wide ? static_cast<char32_t>(wide[pos + ahead])
                    : static_cast<char32_t>(static_cast<unsigned char>(narrow[pos + ahead]));
    }
    bool atEnd() const { return peek() == 0; }
};

// Forwards to the caller's sink and keeps the byte total that formatToSink returns. It holds only
// a reference, so the sink must outlive it.
class CountingSink {
public:
    explicit CountingSink(FormatSink& sink) : sink_(sink) {}
    void append(const char* data, std::size_t size) {
        // Empty pieces are dropped here, so the sink underneath is not called for them.
        if (size == 0) return;
        sink_.append(data, size);
        count_ += size;
    }
    void appendChar(char c) { append(&c, 1); }
    // Encodes one code point in one to four bytes: U+20AC takes the three-byte branch and becomes
    // E2 82 AC.
    void appendCodePoint(char32_t cp) {
        char buf[4];
        std::size_t n = 0;
        if (cp < 0x80) {
            buf[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
            buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        append(buf, n);
    }
    // A count of zero or less writes nothing.
    void pad(int count, char c = ' ') {
        for (int i = 0; i < count; ++i) appendChar(c);
    }
    std::size_t count() const { return count_; }

private:
    FormatSink& sink_;
    std::size_t count_ = 0;
};

// Number of code points a UTF-16 text of at most `limit` units has (for width padding).
std::size_t wideDisplayUnits(const char16_t* text, std::size_t limit) {
    // The result is in UTF-16 units, so a surrogate pair counts as two. The limit is tested before
    // the unit is read, so text cut by a precision needs no terminator.
    std::size_t n = 0;
    while (n < limit && text[n]) ++n;
    return n;
}

// Joins surrogate pairs and writes U+FFFD for a lone half, including one whose partner falls
// beyond units.
void emitWideText(CountingSink& out, const char16_t* text, std::size_t units) {
    for (std::size_t i = 0; i < units; ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        out.appendCodePoint(cp);
    }
}

}  // namespace

// At most one format is used, the wide one first; with neither, nothing is written and 0 is
// returned. The result is the number of bytes sent, not of characters.
std::size_t formatToSink(FormatSink& sink, const char16_t* wideFormat, const char* narrowFormat, va_list args) {
    CountingSink out(sink);
    if (!wideFormat && !narrowFormat) return 0;
    FormatCursor cur{wideFormat, narrowFormat};
    const bool wide = wideFormat != nullptr;
    va_list ap;
    // Works on a copy, so the caller's list is not advanced and stays the caller's to end.
    va_copy(ap, args);
    while (!cur.atEnd()) {
        char32_t c = cur.peek();
        if (c != U'%') {
            // The run is passed on whole, so that emitWideText sees both halves of a surrogate
            // pair.
            if (wide) {
                // Copy a run of literal units.
                std::size_t start = cur.pos;
                while (!cur.atEnd() && cur.peek() != U'%') ++cur.pos;
                emitWideText(out, wideFormat + start, cur.pos - start);
            } else {
                std::size_t start = cur.pos;
                while (!cur.atEnd() && cur.peek() != U'%') ++cur.pos;
                out.append(narrowFormat + start, cur.pos - start);
            }
            continue;
        }
        // Remembers where the percent sign stands, so an unfinished or unknown conversion can be
        // echoed from there.
        std::size_t conversionStart = cur.pos;
        ++cur.pos;
        // Only a second percent sign directly after the first is an escape; nothing is taken from
        // the arguments.
        if (cur.peek() == U'%') {
            out.appendChar('%');
            ++cur.pos;
            continue;
        }
        // Flags, width, precision.
        char conversion[32];
        std::size_t conversionLength = 0;
        conversion[conversionLength++] = '%';
        bool leftAlign = false;
        // strchr also finds the terminator of its set, so the second test is what stops the loop
        // at the end of the format.
        while (std::strchr("-+ #0", static_cast<int>(cur.peek())) && cur.peek() != 0) {
            // Kept separately because %c and %s do their own padding and do not use the rebuilt
            // conversion.
            if (cur.peek() == U'-') leftAlign = true;
            // At most seven flags are kept for snprintf; further ones are skipped but still
            // parsed.
            if (conversionLength < 8) conversion[conversionLength++] = static_cast<char>(cur.peek());
            ++cur.pos;
        }
        // -1 means that no width was given.
        int width = -1;
        if (cur.peek() == U'*') {
            width = va_arg(ap, int);
            // A negative width argument means left alignment, as in C: -5 pads on the right to 5.
            if (width < 0) {
                leftAlign = true;
                width = -width;
                if (conversionLength < 9) conversion[conversionLength++] = '-';
            }
            ++cur.pos;
        } else {
            while (cur.peek() >= U'0' && cur.peek() <= U'9') {
                width = (width < 0 ? 0 : width) * 10 + static_cast<int>(cur.peek() - U'0');
                // Clamping after each digit keeps the int from overflowing. For 99999 the value
                // reaches 9999, becomes 4096, then 40969, and becomes 4096 again.
                if (width > 4096) width = 4096;
                ++cur.pos;
            }
        }
        // -1 means no precision, while a lone dot means 0. A negative value from an argument
        // counts as not given, because later code tests for >= 0.
        int precision = -1;
        if (cur.peek() == U'.') {
            ++cur.pos;
            precision = 0;
            if (cur.peek() == U'*') {
                precision = va_arg(ap, int);
                ++cur.pos;
            } else {
                while (cur.peek() >= U'0' && cur.peek() <= U'9') {
                    precision = precision * 10 + static_cast<int>(cur.peek() - U'0');
                    if (precision > 4096) precision = 4096;
                    ++cur.pos;
                }
            }
        }
        // Width must be written before precision, and both before the type letter, to form a valid
        // conversion.
        if (width >= 0) conversionLength += static_cast<std::size_t>(std::snprintf(conversion + conversionLength, sizeof conversion - conversionLength, "%d", width));
        if (precision >= 0)
            conversionLength += static_cast<std::size_t>(std::snprintf(conversion + conversionLength, sizeof conversion - conversionLength, ".%d", precision));
        // Length.
        enum class Len { None, HH, H, L, LL, Z, BigL } len = Len::None;
        if (cur.peek() == U'h') {
            ++cur.pos;
            len = Len::H;
            if (cur.peek() == U'h') {
                ++cur.pos;
                len = Len::HH;
            }
        } else if (cur.peek() == U'l') {
            ++cur.pos;
            len = Len::L;
            if (cur.peek() == U'l') {
                ++cur.pos;
                len = Len::LL;
            }
        } else if (cur.peek() == U'I' && cur.peek(1) == U'6' && cur.peek(2) == U'4') {
            // The characters ahead are read only while the earlier ones match, so the test for I64
            // does not run past the terminator.
            cur.pos += 3;
            len = Len::LL;
        } else if (cur.peek() == U'z' || cur.peek() == U'j' || cur.peek() == U't') {
            ++cur.pos;
            // The z, j and t prefixes share one case, since all three are read as 64-bit values.
            len = Len::Z;
        } else if (cur.peek() == U'L') {
            ++cur.pos;
            len = Len::BigL;
        }
        char32_t conv = cur.peek();
        // The format ended before a type letter, so no value is fetched for it.
        if (conv == 0) {
            // A dangling '%' is printed as written.
            if (wide) emitWideText(out, wideFormat + conversionStart, cur.pos - conversionStart);
            else out.append(narrowFormat + conversionStart, cur.pos - conversionStart);
            break;
        }
        ++cur.pos;
        char buf[512];
        // Stays negative unless a numeric or pointer case fills buf; characters and strings go
        // straight to the sink and skip the append after the switch.
        int n = -1;
        switch (conv) {
            case U'd':
            case U'i':
            case U'u':
            case U'x':
            case U'X':
            case U'o': {
                char c8 = static_cast<char>(conv);
                bool isSigned = conv == U'd' || conv == U'i';
                // One ll conversion serves every integer length, as the value is cut to its own
                // size first and then widened.
                conversion[conversionLength] = 'l';
                conversion[conversionLength + 1] = 'l';
                conversion[conversionLength + 2] = c8;
                conversion[conversionLength + 3] = 0;
                long long sv = 0;
                unsigned long long uv = 0;
                // Fetching must match what the caller passed, or later arguments are misread.
                // Short and char arguments arrive promoted to int, so they are fetched as int and
                // cut back: %hhd of 300 prints 44.
                switch (len) {
                    case Len::LL:
                    case Len::Z:
                        if (isSigned) sv = va_arg(ap, long long);
                        else uv = va_arg(ap, unsigned long long);
                        break;
                    case Len::H:
                        if (isSigned) sv = static_cast<short>(va_arg(ap, int));
                        else uv = static_cast<unsigned short>(va_arg(ap, unsigned int));
                        break;
                    case Len::HH:
                        if (isSigned) sv = static_cast<signed char>(va_arg(ap, int));
                        else uv = static_cast<unsigned char>(va_arg(ap, unsigned int));
                        break;
                    default:  // none and "l" are 32-bit, as on Windows
                        // Unsigned values are widened without their sign, so %x of -1 prints
                        // ffffffff and not sixteen digits.
                        if (isSigned) sv = va_arg(ap, int);
                        else uv = va_arg(ap, unsigned int);
                        break;
                }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                n = isSigned ? std::snprintf(buf, sizeof buf, conversion, sv) : std::snprintf(buf, sizeof buf, conversion, uv);
#pragma GCC diagnostic pop
                break;
            }
            case U'f':
            case U'F':
            case U'e':
            case U'E':
            case U'g':
            case U'G':
            case U'a':
            case U'A': {
                conversion[conversionLength] = static_cast<char>(conv);
                conversion[conversionLength + 1] = 0;
                // A long double must be fetched as such, but is then printed with double
                // precision, since the rebuilt conversion has no L.
                double v = len == Len::BigL ? static_cast<double>(va_arg(ap, long double)) : va_arg(ap, double);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                n = std::snprintf(buf, sizeof buf, conversion, v);
#pragma GCC diagnostic pop
                break;
            }
            case U'p': {
                void* p = va_arg(ap, void*);
                // Prints sixteen uppercase digits without a prefix and ignores flags, width and
                // precision: 0x1f becomes 000000000000001F.
                n = std::snprintf(buf, sizeof buf, "%016llX",
                                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
                break;
            }
            case U'c':
            case U'C': {
                // In wide formats %c is a wide character; %hc is narrow. Narrow: the reverse.
                // Microsoft's rule: in wide formats %C and %hc are narrow, %c and %lc wide.
                bool wideChar = wide ? (len == Len::L || (len != Len::H && conv == U'c'))
                                     : (len == Len::L || conv == U'C');
                char32_t ch = wideChar ? static_cast<char32_t>(static_cast<char16_t>(va_arg(ap, int)))
                                       : static_cast<char32_t>(static_cast<unsigned char>(va_arg(ap, int)));
                // The character counts as one column however many bytes it takes, so a width of 3
                // adds two spaces.
                if (!leftAlign && width > 1) out.pad(width - 1);
                if (wideChar) out.appendCodePoint(ch);
                else out.appendChar(static_cast<char>(ch));
                if (leftAlign && width > 1) out.pad(width - 1);
                continue;
            }
            case U's':
            case U'S': {
                // Microsoft's rule: in wide formats %S and %hs are narrow, %s and %ls wide.
                bool wideText = wide ? (len == Len::L || (len != Len::H && conv == U's'))
                                  : (len == Len::L || conv == U'S');
                // Precision caps how many units are read; without one the limit is the largest
                // size_t, so the terminator alone ends the text.
                std::size_t limit = precision >= 0 ? static_cast<std::size_t>(precision) : static_cast<std::size_t>(-1);
                if (wideText) {
                    const char16_t* text = va_arg(ap, const char16_t*);
                    // The substitute text obeys precision as well: %.3s of a null pointer prints
                    // (nu.
                    if (!text) text = u"(null)";
                    std::size_t units = wideDisplayUnits(text, limit);
                    // Padding is measured in UTF-16 units and not in the UTF-8 bytes written. A
                    // width of 5 with two units gives three spaces.
                    int padCount = width > static_cast<int>(units) ? width - static_cast<int>(units) : 0;
                    if (!leftAlign) out.pad(padCount);
                    emitWideText(out, text, units);
                    if (leftAlign) out.pad(padCount);
                } else {
                    const char* text = va_arg(ap, const char*);
                    if (!text) text = "(null)";
                    std::size_t bytes = 0;
                    while (bytes < limit && text[bytes]) ++bytes;
                    // Here padding is measured in bytes, so a multibyte character uses up several
                    // columns.
                    int padCount = width > static_cast<int>(bytes) ? width - static_cast<int>(bytes) : 0;
                    if (!leftAlign) out.pad(padCount);
                    out.append(text, bytes);
                    if (leftAlign) out.pad(padCount);
                }
                continue;
            }
            // The text echoed runs from the percent sign through the unknown letter. A width or
            // precision given as * has already taken its argument.
            default:
                // Unknown conversion: copy it as text, consume nothing.
                if (wide) emitWideText(out, wideFormat + conversionStart, cur.pos - conversionStart);
                else out.append(narrowFormat + conversionStart, cur.pos - conversionStart);
                continue;
        }
        // snprintf returns the length it wanted, which can exceed the buffer: with a width of 600
        // it returns 600, but only 511 characters are there to append. An error or an empty result
        // adds nothing.
        if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
    }
    va_end(ap);
    return out.count();
}

namespace {

// Collects the output in memory for the functions that return a string.
class StringSink final : public FormatSink {
public:
    std::string text;
    void append(const char* data, std::size_t size) override { text.append(data, size); }
};

}  // namespace

std::string formatWideV(const char16_t* format, va_list args) {
    StringSink sink;
    formatToSink(sink, format, nullptr, args);
    // The move must be spelled out, because a member of a local object is not moved implicitly on
    // return.
    return std::move(sink.text);
}

std::string formatNarrowV(const char* format, va_list args) {
    StringSink sink;
    if (format) formatToSink(sink, nullptr, format, args);
    return std::move(sink.text);
}

std::string formatWide(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = formatWideV(format, args);
    va_end(args);
    return s;
}

// Returns the length without terminator when everything fits, otherwise -1 with as much as fits.
// With a count of 4, hello leaves hel and returns -1; it needs a count of 6.
int formatWideTruncateV(char16_t* buffer, std::size_t count, const char16_t* format, va_list args) {
    if (buffer == nullptr || count == 0) return -1;
    // Clears the buffer before the arguments are read, so it is terminated even for a null format.
    // An argument pointing at this buffer would therefore print as empty.
    buffer[0] = 0;
    if (format == nullptr) return -1;
    // The result is built as UTF-8 and widened again, so lengths from here on are in UTF-16 units.
    const std::u16string text = widen(formatWideV(format, args));
    // Strictly less, because the terminator needs a unit of its own.
    if (text.size() < count) {
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = 0;
        return static_cast<int>(text.size());
    }
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count - 1), buffer);
    buffer[count - 1] = 0;
    return -1;
}

int formatWideTruncate(char16_t* buffer, std::size_t count, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatWideTruncateV(buffer, count, format, args);
    va_end(args);
    return n;
}

std::string formatNarrow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = formatNarrowV(format, args);
    va_end(args);
    return s;
}

}  // namespace kova::platform
