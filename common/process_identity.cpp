/*
 * Asks Windows for the two facts that tie a process to its parent; failure reaches the caller as 0
 * or false.
 */
#include "common/process_identity.h"

#include "kova/platform/clock.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/processes/system_modules.h"

namespace kova {

namespace p = kova::platform;

p::DWORD parentProcessId() {
    p::HMODULE ntdll = p::GetModuleHandleW(u"ntdll.dll");
    if (ntdll == nullptr) return 0;
    auto query = reinterpret_cast<p::NtQueryInformationProcessFunction>(p::GetProcAddress(ntdll, "NtQueryInformationProcess"));
    if (query == nullptr) return 0;
    p::PROCESS_BASIC_INFORMATION basic{};
    if (query(p::GetCurrentProcess(), p::ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) return 0;
    // Windows records this id at creation and keeps it after the parent exits, so it may by now
    // name another process; leaseHeldByOwnOriginal therefore compares creation times as well.
    return static_cast<p::DWORD>(basic.InheritedFromUniqueProcessId);
}

bool processCreationTime(p::HANDLE process, std::uint64_t& time) {
    p::FILETIME created{}, exited{}, kernel{}, user{};
    // On failure time keeps the value the caller gave it.
    if (!p::GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    time = p::fileTimeValue(created);
    return true;
}

}  // namespace kova
