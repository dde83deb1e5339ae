/*
 * Asks ntdll's own RtlGetVersion, looked up at run time, for the Windows version and joins its
 * three numbers with dots; each step that fails gives an empty string.
 */
#include "app/services/os_build.h"

#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/system_modules.h"

namespace p = kova::platform;

juce::String getOsBuildString() {
    const auto ntdll = p::GetModuleHandleW(u"ntdll.dll");
    if (ntdll == nullptr) return {};
    const auto getVersion = reinterpret_cast<p::RtlGetVersionFunction>(p::GetProcAddress(ntdll, "RtlGetVersion"));
    if (getVersion == nullptr) return {};
    p::RTL_OSVERSIONINFOW info{};
    // RtlGetVersion requires the structure's size to be filled in before the call.
    info.dwOSVersionInfoSize = sizeof info;
    if (getVersion(&info) != 0) return {};
    return juce::String(info.dwMajorVersion) + "." + juce::String(info.dwMinorVersion) + "." +
           juce::String(info.dwBuildNumber);
}
