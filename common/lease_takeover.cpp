#include "common/lease_takeover.h"

#include "kova/platform/clock.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/processes/system_modules.h"

namespace kova {

namespace p = kova::platform;

namespace {

p::DWORD parentOfThisProcess() {
    p::HMODULE ntdll = p::GetModuleHandleW(u"ntdll.dll");
    if (ntdll == nullptr) return 0;
    auto query = reinterpret_cast<p::NtQueryInformationProcessFunction>(p::GetProcAddress(ntdll, "NtQueryInformationProcess"));
    if (query == nullptr) return 0;
    p::PROCESS_BASIC_INFORMATION basic{};
    if (query(p::GetCurrentProcess(), p::ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) return 0;
    return static_cast<p::DWORD>(basic.InheritedFromUniqueProcessId);
}

bool creationTime(p::HANDLE process, std::uint64_t& time) {
    p::FILETIME created{}, exited{}, kernel{}, user{};
    if (!p::GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    time = p::fileTimeValue(created);
    return true;
}

}  // namespace

bool leaseHeldByOwnOriginal(const MaintenanceLease& lease) {
    if (!lease.valid || lease.ownerPid == 0 || lease.ownerStartTime == 0) return false;
    const p::DWORD parent = parentOfThisProcess();
    if (parent == 0 || parent != lease.ownerPid) return false;
    p::HANDLE process = p::OpenProcess(p::SYNCHRONIZE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, parent);
    if (process == nullptr) return false;
    std::uint64_t parentStart = 0, ownStart = 0;
    const bool running = p::WaitForSingleObject(process, 0) == p::WAIT_TIMEOUT;
    const bool timed = creationTime(process, parentStart) && creationTime(p::GetCurrentProcess(), ownStart);
    p::CloseHandle(process);
    return running && timed && parentStart == lease.ownerStartTime && parentStart <= ownStart;
}

}  // namespace kova
