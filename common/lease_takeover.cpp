/*
 * Checks the lease fields first, then the parent's id, and opens the parent last to test its
 * liveness and creation time; a failure at any step answers false.
 */
#include "common/lease_takeover.h"

#include "common/process_identity.h"

#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

bool leaseHeldByOwnOriginal(const MaintenanceLease& lease) {
    if (!lease.valid || lease.ownerPid == 0 || lease.ownerStartTime == 0) return false;
    const p::DWORD parent = parentProcessId();
    if (parent == 0 || parent != lease.ownerPid) return false;
    p::HANDLE process = p::OpenProcess(p::SYNCHRONIZE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, parent);
    if (process == nullptr) return false;
    std::uint64_t parentStart = 0, ownStart = 0;
    // A zero wait that times out means the parent has not exited; the open handle keeps its id
    // from being reused until its creation time is read.
    const bool running = p::WaitForSingleObject(process, 0) == p::WAIT_TIMEOUT;
    const bool timed = processCreationTime(process, parentStart) && processCreationTime(p::GetCurrentProcess(), ownStart);
    p::CloseHandle(process);
    return running && timed && parentStart == lease.ownerStartTime && parentStart <= ownStart;
}

}  // namespace kova
