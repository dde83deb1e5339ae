// Message boxes. The stand-in shows none: each box is written to the world's notices log
// ("log/notices.log", one JSON line {"title","text","flags","owner"}) and answered IDOK, as a
// person pressing OK at once would.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"

namespace kova::platform {

using HWND = void*;

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_TOPMOST = 0x40000;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr int IDOK = 1;

// `owner` is logged as its unsigned number (0 for none). Null texts log as "".
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

}  // namespace kova::platform
