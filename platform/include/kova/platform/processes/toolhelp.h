// Process snapshots: CreateToolhelp32Snapshot with TH32CS_SNAPPROCESS over /proc.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/files/file_system.h"  // MAX_PATH

namespace kova::platform {

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
    DWORD dwSize;  // sizeof(PROCESSENTRY32W), set by the caller
    DWORD cntUsage;
    DWORD th32ProcessID;
    std::uintptr_t th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];  // the last component of the process's program
};

// The processes running now, by ascending id; `processId` must be 0. Other flags → 87.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// A dwSize other than the structure's → FALSE, 24 (ERROR_BAD_LENGTH); past the end → FALSE,
// ERROR_NO_MORE_FILES.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

}  // namespace kova::platform
