// Environment variables and the wide command line.
#pragma once

#include <string>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform {


// Names compare without regard to ASCII letter case, as on Windows. Returns the value's
// length without the terminator when it fits `size` units (terminator included), else
// the size needed including the terminator (the buffer is then untouched). Missing →
// 0 with ERROR_ENVVAR_NOT_FOUND; an empty value → 0 with ERROR_SUCCESS.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// A null value removes the variable. A name that is empty or holds '=' → FALSE, 87.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

// The whole value; `found` (optional) tells a missing variable from an empty one.
std::u16string environmentVariable(const char16_t* name, bool* found = nullptr);

// The wide argv a wmain would receive. Each argument is converted strictly from UTF-8;
// an argument that is not valid UTF-8 (or a null entry) becomes an empty string.
std::vector<std::u16string> wideArgv(int argc, char** argv);

}  // namespace kova::platform
