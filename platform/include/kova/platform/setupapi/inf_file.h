// The INF subset of SetupAPI: opening an INF, finding lines and reading their fields. The
// text is read by the layer's own INF reader; [Strings] tokens are replaced as Windows does.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

using HINF = void*;

constexpr DWORD INF_STYLE_NONE = 0x00000000;
constexpr DWORD INF_STYLE_OLDNT = 0x00000001;
constexpr DWORD INF_STYLE_WIN4 = 0x00000002;
constexpr DWORD INF_STYLE_CACHE_ENABLE = 0x00000010;
constexpr DWORD INF_STYLE_CACHE_DISABLE = 0x00000020;

constexpr DWORD ERROR_EXPECTED_SECTION_NAME = 0xE0000000u;
constexpr DWORD ERROR_BAD_SECTION_NAME_LINE = 0xE0000001u;
constexpr DWORD ERROR_SECTION_NAME_TOO_LONG = 0xE0000002u;
constexpr DWORD ERROR_GENERAL_SYNTAX = 0xE0000003u;
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100u;
constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101u;
constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102u;
constexpr DWORD ERROR_CLASS_MISMATCH = 0xE0000201u;

struct INFCONTEXT {
    void* Inf;
    void* CurrentInf;
    UINT Section;
    UINT Line;
};

// Reads the whole file (a drive path of the world) and parses it. INF_STYLE_WIN4 (with or
// without the cache flags) is the only style read: the [Version] section's Signature must be
// "$Windows NT$", "$Chicago$" or "$Windows 95$" (any case), else ERROR_WRONG_INF_STYLE. A
// class given must equal [Version] Class (any case), else ERROR_CLASS_MISMATCH. A syntax
// error gives INVALID_HANDLE_VALUE with its number and the physical line in `errorLine`
// (0 when no line is to blame, as for a file that cannot be read).
HINF SetupOpenInfFileW(LPCWSTR fileName, LPCWSTR infClass, DWORD infStyle, UINT* errorLine);
void SetupCloseInfFile(HINF inf);

// The first line of the section, or its first line of that key (any case; a keyless line of
// one field matches by that field). ERROR_LINE_NOT_FOUND when there is none, also for a
// section that does not exist.
BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, INFCONTEXT* context);
// The next line of the same section (ERROR_LINE_NOT_FOUND after the last).
BOOL SetupFindNextLine(const INFCONTEXT* contextIn, INFCONTEXT* contextOut);
// The next line of the same section with that key (null key: the next line).
BOOL SetupFindNextMatchLineW(const INFCONTEXT* contextIn, LPCWSTR key, INFCONTEXT* contextOut);
// The number of fields after the key (0 for "key =").
DWORD SetupGetFieldCount(const INFCONTEXT* context);
// Field 0 is the key (empty for a keyless line, except the one-field case above), 1.. the
// values. `requiredSize` (optional) receives the length with its terminator. A null buffer
// asks for the size only; a buffer too small gives ERROR_INSUFFICIENT_BUFFER; a field past the
// last ERROR_INVALID_PARAMETER.
BOOL SetupGetStringFieldW(const INFCONTEXT* context, DWORD fieldIndex, LPWSTR buffer, DWORD bufferSize,
                          DWORD* requiredSize);
// The line's values joined by commas, as SetupGetLineText gives them.
BOOL SetupGetLineTextW(const INFCONTEXT* context, HINF inf, LPCWSTR section, LPCWSTR key, LPWSTR buffer,
                       DWORD bufferSize, DWORD* requiredSize);

}  // namespace kova::platform
