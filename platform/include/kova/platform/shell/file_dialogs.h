// The common file dialogs (open and save). The world's scripted queue stands in for the
// user: "policy/dialogs" holds one answer a line, a Windows path or "cancel", each dialog
// taking the first. Every dialog appends one line to the world's "log/dialogs.log": mode
// ("open" or "save"), title, the filter patterns joined by ";", start folder, initial
// name, owner window (unsigned decimal) and flags (hexadecimal), separated by tabs.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_EXPLORER = 0x00080000;

constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

struct OPENFILENAMEW {
    DWORD lStructSize;
    void* hwndOwner;
    LPCWSTR lpstrFilter;  // pairs of description and pattern, each NUL-ended, a final NUL
    LPWSTR lpstrFile;     // in: the initial name; out: the chosen path
    DWORD nMaxFile;       // units of lpstrFile
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    LPCWSTR lpstrDefExt;
};

// TRUE with the chosen path in lpstrFile; FALSE when cancelled (CommDlgExtendedError 0), an
// empty queue counting as cancel, or when the path does not fit (FNERR_BUFFERTOOSMALL).
BOOL GetOpenFileNameW(OPENFILENAMEW* dialog);
BOOL GetSaveFileNameW(OPENFILENAMEW* dialog);
DWORD CommDlgExtendedError();

}  // namespace kova::platform
