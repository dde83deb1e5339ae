// UTF-8 / UTF-16 conversion with the Win32 code-page contract, and printf-style
// formatting of UTF-16 formats (%ls takes char16_t text, %hs narrow text).
#pragma once

#include <cstdint>

#include <cstdarg>
#include <string>
#include <string_view>

#include "kova/platform/base.h"

namespace kova::platform {

constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Win32 semantics: cchSrc -1 means NUL-terminated (the terminator is converted and
// counted); a zero output size asks for the required size. Only CP_UTF8 is supported.
// Invalid input with the strict flag → 0 and ERROR_NO_UNICODE_TRANSLATION; without
// it, invalid sequences become U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int cchSrc, WCHAR* dst, int cchDst);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int cchSrc, char* dst, int cbDst,
                        const char* defaultChar, BOOL* usedDefaultChar);

// Strict whole-text conversions; false on invalid input (out is then empty).
bool utf8ToUtf16(std::string_view in, std::u16string& out);
bool utf16ToUtf8(std::u16string_view in, std::string& out);

// Lenient conversions for diagnostics: invalid sequences become U+FFFD.
std::u16string widen(std::string_view in);
std::string narrow(std::u16string_view in);

// printf-style formatting with the Windows C runtime's rules, output as UTF-8:
// - in wide formats %s and %ls take char16_t text, %hs narrow text, %c a char16_t;
//   in narrow formats %s and %hs take narrow text, %ls char16_t text;
// - LLP64 integer sizes: "l" is 32-bit (so DWORD goes with %lu), "ll" and "I64" 64-bit,
//   "z" size_t, "h" short, "hh" char;
// - %p prints 16 upper-case hexadecimal digits.
// Everything else follows C printf. Unknown conversions are copied as text.
class FormatSink {
public:
    virtual void append(const char* data, std::size_t size) = 0;

protected:
    ~FormatSink() = default;
};

// Formats into `sink` without allocating; returns the number of bytes produced.
std::size_t formatToSink(FormatSink& sink, const char16_t* wideFormat, const char* narrowFormat, va_list args);

std::string formatWideV(const char16_t* format, va_list args);
std::string formatNarrowV(const char* format, va_list args);
std::string formatWide(const char16_t* format, ...);

// _vsnwprintf_s(buffer, count, _TRUNCATE, ...): formats UTF-16 into `count` units with the
// terminator. Answers the units written, or -1 when the text was cut to count - 1 units (or
// nothing could be written: no buffer, no room, no format).
int formatWideTruncateV(char16_t* buffer, std::size_t count, const char16_t* format, va_list args);
int formatWideTruncate(char16_t* buffer, std::size_t count, const char16_t* format, ...);
std::string formatNarrow(const char* format, ...);

std::size_t wideLength(const char16_t* text);

// C runtime _wtoi: leading blanks, optional sign, decimal digits up to the first
// other character; no digits → 0; saturates on overflow, as MSVC's does.
int wtoi(const char16_t* text);

// C runtime wcstoul with Windows' 32-bit unsigned long, base 10 only (another base → 0, nothing
// consumed): leading blanks, optional sign, decimal digits; a minus negates modulo 2^32; a
// magnitude above 4294967295 gives 4294967295. `end` (optional) receives the first unit not
// consumed (the text itself when no digit was read).
std::uint32_t wcstoul(const char16_t* text, const char16_t** end, int base);

}  // namespace kova::platform
