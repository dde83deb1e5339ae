// The system libraries the layer provides itself: ntdll.dll (always loaded, exporting NtDeleteKey
// (registry_security.h),
// RtlGetVersion, NtQueryInformationProcess (below), and NtCreateFile and RtlNtStatusToDosError of nt_files.h; the world's policy
// "ntdll-hidden" lists exports, separated by blanks, that a program of the world does not find), user32.dll (always loaded, exporting GetSystemMetricsForDpi and
// GetDpiForSystem) and AudioSes.dll (loaded by name, exporting DllGetActivationFactory for
// "Windows.Media.Internal.AudioPolicyConfig"). GetModuleHandleW names them and
// GetProcAddress reaches their exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/faults/faults.h"
#include "kova/platform/guid.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/winrt_strings.h"

namespace kova::platform {

struct RTL_OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;  // 276
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char16_t szCSDVersion[128];
};
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);

using RtlGetVersionFunction = NTSTATUS (*)(RTL_OSVERSIONINFOW* info);

// NtQueryInformationProcess answers ProcessBasicInformation (0) only, for this process
// (GetCurrentProcess()) or a handle from OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION.
// The parent is the process that started this one, kept even after it ended (as Windows keeps
// the creator's id where Linux would name the reaper). Another class → 0xC0000003; a length
// other than the record's → 0xC0000004; not a process handle → 0xC0000008.
constexpr ULONG ProcessBasicInformation = 0;
struct PROCESS_BASIC_INFORMATION {
    NTSTATUS ExitStatus;
    void* PebBaseAddress;
    std::uintptr_t AffinityMask;
    std::int32_t BasePriority;
    std::uintptr_t UniqueProcessId;
    std::uintptr_t InheritedFromUniqueProcessId;
};
using NtQueryInformationProcessFunction = NTSTATUS (*)(HANDLE process, ULONG infoClass, void* info, ULONG length,
                                                       ULONG* returnLength);
using GetSystemMetricsForDpiFunction = int (*)(int index, UINT dpi);
using GetDpiForSystemFunction = UINT (*)();
using DllGetActivationFactoryFunction = HRESULT (*)(HSTRING activatableClassId, IUnknown** factory);

// A built-in system module by name; an unknown name → null with ERROR_MOD_NOT_FOUND.
// FreeLibrary (modules.h) releases it as it releases a loaded shared object.
HMODULE LoadLibraryW(LPCWSTR fileName);

}  // namespace kova::platform

// Test controls of the built-in modules, in-process; every load, factory query and policy
// call is recorded as a line ("load AudioSes.dll", "qi {guid}", "ro {guid}", ...).
namespace kova::platform::system_modules_host {

struct Knobs {
    // The build RtlGetVersion reports; 0 reads "$ROOT/policy/os-version" ("10.0.22631" when absent).
    DWORD build = 0;
    bool rtlGetVersionMissing = false;
    bool ntCreateFileMissing = false;
    bool rtlNtStatusToDosErrorMissing = false;
    bool ntQueryInformationProcessMissing = false;
    NTSTATUS rtlGetVersionStatus = 0;
    bool audioSesMissing = false;
    bool factoryExportMissing = false;
    bool factoryNull = false;        // DllGetActivationFactory succeeds without a factory
    bool roActivationFails = false;  // RoGetActivationFactory refuses every request
    bool stringCreationFails = false;
    DWORD activationDelayMs = 0;  // DllGetActivationFactory sleeps this long (a slow audio service)
    // The IIDs the factory answers; empty: the one for the build (AB3D4648… from 21390, else 2A59116D…).
    std::vector<GUID> answeredIids{};
    // user32.dll (always loaded): GetSystemMetricsForDpi and GetDpiForSystem.
    bool user32MetricsMissing = false;
    int smallIconSize = 0;  // SM_CXSMICON; 0 = 16 scaled by the DPI
    UINT systemDpi = 0;     // 0 = 96
};

void setKnobs(const Knobs& knobs);
void reset();  // default knobs, empty record
std::vector<std::string> record();

}  // namespace kova::platform::system_modules_host
