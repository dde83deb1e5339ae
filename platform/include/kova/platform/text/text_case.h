// Case mapping with the Win32 LCMapStringEx contract, for the invariant locale only.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr DWORD LCMAP_LOWERCASE = 0x00000100;
constexpr DWORD LCMAP_UPPERCASE = 0x00000200;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;

// Only the invariant locale (L"" or null) with LCMAP_LOWERCASE or LCMAP_UPPERCASE: every code
// point takes its simple one-to-one mapping, so the result has the source's length in units
// (U+0130 becomes U+0069, never "i" with a combining dot). cchSrc -1 means NUL-terminated
// (the terminator is mapped and counted); cchDest 0 asks for the size. A destination too small
// → 0 and ERROR_INSUFFICIENT_BUFFER; other flags → 0 and ERROR_INVALID_FLAGS; another locale, a
// null source or a zero-length source → 0 and ERROR_INVALID_PARAMETER. The version, reserved
// and sort-handle arguments must be null or 0.
int LCMapStringEx(LPCWSTR localeName, DWORD mapFlags, LPCWSTR src, int cchSrc, LPWSTR dest, int cchDest,
                  void* versionInformation, void* reserved, long sortHandle);

}  // namespace kova::platform
