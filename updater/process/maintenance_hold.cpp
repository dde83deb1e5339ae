/*
 * Claims an installation for maintenance by writing a marker file, with a named event signalled
 * beside it, and gives the claim back. Acquiring first decides from the owner and mode of an
 * existing marker whether it may be replaced, then writes its own marker and signals the event
 * last; releasing goes the other way, event first and marker last. The hold carries the paths, the
 * event handle and two flags between those steps, and its destructor chooses between releasing and
 * detaching. Resuming needs no hold: it works from the folder and what the marker there says.
 */
#include "updater/process/maintenance_hold.h"

#include <nlohmann/json.hpp>

#include "common/lease_takeover.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "updater/frame/test_hooks.h"
#include "updater/trust/install_trust.h"
#include "updater/trust/stuck_marker.h"
#include "updater/process/process_identity.h"
#include "updater/state/protected_write.h"
#include "updater/state/transaction_journal.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

// True only when the lookup fails with a not-found error. Another failure, such as access denied,
// counts as something being there, so callers keep to the refusing side when they cannot tell.
bool nothingAt(const std::u16string& path) {
    if (p::GetFileAttributesW(path.c_str()) != p::INVALID_FILE_ATTRIBUTES) return false;
    const p::DWORD error = p::GetLastError();
    return error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND;
}

const char* modeWord(LeaseMode mode) { return mode == LeaseMode::Installer ? "installer" : "apply"; }

// A marker that parsed names a live owner unless it is proven gone; ids 0 and 4 and owners
// whose state cannot be told count as live.
bool ownerProvenGone(const MaintenanceLease& lease) {
    // The valid flag is tested first, so the owner fields of a marker that did not parse are not
    // used to call it abandoned.
    return lease.valid && leaseOwnerLiveness(lease) == OwnerLiveness::Gone;
}

// The release logs a missing event too; the resume only a reset that failed.
void resetEvent(p::HANDLE given, bool missingIsFailure) {
    // A given handle is used up here: it is closed whether or not the reset worked, so the caller
    // must forget its copy. With null the event is opened by name, which does not create it when
    // it is missing.
    p::HANDLE event = given != nullptr ? given : p::OpenEventW(p::EVENT_MODIFY_STATE, p::FALSE, kMaintenanceEventName);
    if ((event == nullptr && missingIsFailure) || (event != nullptr && !p::ResetEvent(event))) {
        logLine(u"legacy maintenance event reset unavailable (0x%08lX); continuing with protected marker",
                static_cast<unsigned long>(p::GetLastError()));
    }
    if (event != nullptr) p::CloseHandle(event);
}

// False only for a failure other than the marker being absent.
bool deleteMarker(const std::u16string& markerPath) {
    if (p::DeleteFileW(markerPath.c_str())) return true;
    const p::DWORD error = p::GetLastError();
    return error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND;
}

// Times are written as text because FILETIME values of today are above 10^17, while a JSON reader
// that holds numbers as doubles is exact only up to 2^53, about 9 * 10^15.
std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

MaintenanceLeaseHold::~MaintenanceLeaseHold() {
    if (!held) return;
    // The marker is removed only if the journal is proven absent. A journal path whose attributes
    // cannot be read counts as present and leads to the detach.
    if (!nothingAt(otaJournalPath(installDir))) detachMaintenanceLease(*this);
    else releaseMaintenanceLease(*this);
}

std::string maintenanceMarkerText(LeaseMode mode, std::uint32_t ownerPid, std::uint64_t ownerStartTime,
                                  std::uint64_t createdAt) {
    nlohmann::json marker = nlohmann::json::object();
    marker["createdAt"] = decimal(createdAt);
    // Only Installer has a word of its own; each other mode is written as "apply".
    marker["mode"] = mode == LeaseMode::Installer ? "installer" : "apply";
    marker["ownerPid"] = ownerPid;
    marker["ownerStartTime"] = decimal(ownerStartTime);
    marker["schema"] = "com.kova.maintenance";
    marker["version"] = 2;
    // The order of the assignments above does not matter: nlohmann::json objects keep their keys
    // sorted, which gives the stable order of the text.
    return marker.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
}

// Records this process as owner unless the parent is asked for and can be fully identified. The
// pid goes with a creation time because Windows reuses pids, and only the pair tells one process
// from a later one with the same number.
bool writeMaintenanceMarker(std::u16string_view markerPath, LeaseMode mode, bool recordParentAsOwner) {
    std::uint32_t owner = p::GetCurrentProcessId();
    std::uint64_t start = 0;
    if (!processCreationTime(p::GetCurrentProcess(), start)) start = 0;
    if (recordParentAsOwner) {
        bool named = false;
        if (const p::DWORD parent = parentProcessId(); parent != 0) {
            p::HANDLE process = p::OpenProcess(p::SYNCHRONIZE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, parent);
            std::uint64_t parentStart = 0;
            // A zero wait that times out shows the parent is still running. Owner and start change
            // together after all the checks pass, so the marker cannot pair the pid of one process
            // with the start time of another.
            if (process != nullptr && p::WaitForSingleObject(process, 0) == p::WAIT_TIMEOUT &&
                processCreationTime(process, parentStart)) {
                owner = parent;
                start = parentStart;
                named = true;
            }
            if (process != nullptr) p::CloseHandle(process);
        }
        if (!named) logLine(u"maintenance lease could not name its parent as owner; recording this process instead");
    }
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    crashPoint("lease-marker-writing");
    return atomicWriteProtected(markerPath, maintenanceMarkerText(mode, owner, start, p::fileTimeValue(now)),
                                kMaintenanceMarkerSddl);
}

void logKeptMalformedMarker(const std::u16string& markerPath) {
    logLine(u"the maintenance marker \"%s\" cannot be read and is not one this helper may remove; the engine and every "
            u"update stay stopped until it is cleared: open Settings in KOVA and choose Repair, or uninstall KOVA and "
            u"install it again",
            markerPath.c_str());
}

bool clearStuckMaintenanceMarker(const std::u16string& markerPath) {
    std::uint32_t owner = 0;
    switch (clearStuckMarker(markerPath, owner)) {
        case StuckMarker::Kept: return false;
        case StuckMarker::Abandoned:
            logLine(kReclaimedMarkerLine, static_cast<unsigned long>(owner));
            return true;
        case StuckMarker::HandedOn:
            logLine(kTakenOverMarkerLine, static_cast<unsigned long>(owner));
            return true;
        case StuckMarker::Unreadable:
            logLine(kReplacedMalformedMarkerLine);
            return true;
    }
    // Reached only for a value outside the four cases above, which counts as not cleared.
    return false;
}

// True means the hold owns a written marker; a hold that is already held returns at once, without
// looking at the folder or mode passed in. On each false return held is still false, so the
// destructor leaves the other owner's marker alone.
bool acquireMaintenanceLease(MaintenanceLeaseHold& hold, std::u16string_view folder, LeaseMode mode,
                             bool allowSameModeTakeover, bool recordParentAsOwner) {
    if (hold.held) return true;
    if (hold.installDir != folder) hold.installDir = std::u16string(folder);
    // The shared reader's rule: one trailing separator removed, then "\.kova-maintenance".
    hold.markerPath = maintenanceMarkerPath(hold.installDir);

    if (!nothingAt(hold.markerPath)) {
        MaintenanceLease lease;
        const bool reported = readMaintenanceMarker(hold.installDir, lease);
        if (!reported || !lease.valid) {
            // The second look covers a marker that vanished in the meantime: if clearing reports
            // false but the name is now free, acquiring goes on.
            if (!clearStuckMaintenanceMarker(hold.markerPath) && !nothingAt(hold.markerPath)) {
                logLine(u"maintenance marker is malformed; preserving it and refusing to proceed");
                logKeptMalformedMarker(hold.markerPath);
                return false;
            }
        } else if (ownerProvenGone(lease)) {
            // Nothing is deleted in this branch; the new marker is written to the same path
            // further down.
            logLine(u"reclaiming a maintenance marker abandoned by pid %lu", static_cast<unsigned long>(lease.ownerPid));
        } else {
            // The safe reader has the last word: what it refuses (a linked file, say) stays.
            LeaseMode heldMode = LeaseMode::Unknown;
            if (!readLeaseMode(hold.markerPath, heldMode)) {
                logLine(u"maintenance marker is malformed; preserving it and refusing to proceed");
                logKeptMalformedMarker(hold.markerPath);
                return false;
            }
            // Taken over only from this run's own original, whatever mode word the marker has.
            if (!(allowSameModeTakeover && heldMode == mode && leaseHeldByOwnOriginal(lease))) {
                // Passing takes all three conditions. A marker in installer mode stops a request
                // for another mode here, even with takeover allowed and the owner being this run's
                // own original.
                logLine(u"maintenance marker is held by a live %S owner (pid %lu)", modeWord(heldMode),
                        static_cast<unsigned long>(lease.ownerPid));
                return false;
            }
        }
    }

    // What a store setup killed before it moved its text to the marker's name left beside it.
    clearLeftPendingMarker(hold.markerPath);
    // The marker is written before the event is touched, so a process that dies between the two
    // steps leaves the durable claim and not just a signal.
    if (!writeMaintenanceMarker(hold.markerPath, mode, recordParentAsOwner)) {
        logLine(u"cannot durably create maintenance marker \"%s\"", hold.markerPath.c_str());
        return false;
    }
    // Both flags are set before the event is tried. From here the destructor looks after the
    // marker even if no event can be made, and with eventSet true and a null handle the release
    // still tries to reset the event by name.
    hold.held = true;
    hold.eventSet = true;
    hold.event = maintenanceEvent();
    if (hold.event != nullptr) {
        if (p::SetEvent(hold.event)) {
            logLine(u"cross-session engine maintenance lease acquired");
        } else {
            logLine(u"maintenance event signal failed (0x%08lX); durable marker and exact-path process stop remain active",
                    static_cast<unsigned long>(p::GetLastError()));
            p::CloseHandle(hold.event);
            hold.event = nullptr;
        }
    }
    return true;
}

bool releaseMaintenanceLease(MaintenanceLeaseHold& hold) {
    if (!hold.held) return true;
    // The reset is attempted once. If the marker then cannot be deleted, held stays true with
    // eventSet false, so another call goes straight to the deletion.
    if (hold.eventSet) {
        resetEvent(hold.event, true);
        hold.event = nullptr;
        hold.eventSet = false;
    }
    crashPoint("lease-marker-removing");
    if (!deleteMarker(hold.markerPath)) {
        logLine(u"maintenance marker removal failed (0x%08lX); marker preserved so the engine stays stopped",
                static_cast<unsigned long>(p::GetLastError()));
        return false;
    }
    // DeleteFileW can succeed while another process still has the file open, and the name may then
    // last until that handle closes. The lease counts as released only once the name is seen to be
    // gone.
    if (nothingAt(hold.markerPath)) hold.held = false;
    return !hold.held;
}

void detachMaintenanceLease(MaintenanceLeaseHold& hold) {
    if (hold.event != nullptr) p::CloseHandle(hold.event);
    hold.event = nullptr;
    // Clearing held is what keeps the destructor from releasing the marker; the emptied hold can
    // be used for a new acquire.
    hold.held = false;
    hold.eventSet = false;
    hold.installDir.clear();
    hold.markerPath.clear();
}

bool resumeMaintenance(std::u16string_view folder, LeaseMode expected) {
    const std::u16string root(folder);
    const std::u16string markerPath = maintenanceMarkerPath(root);
    if (!nothingAt(markerPath)) {
        MaintenanceLease lease;
        const bool reported = readMaintenanceMarker(root, lease);
        if (reported && ownerProvenGone(lease)) {
            logLine(u"clearing a maintenance marker abandoned by pid %lu", static_cast<unsigned long>(lease.ownerPid));
        } else {
            LeaseMode heldMode = LeaseMode::Unknown;
            // A marker not proven abandoned must pass three tests: readLeaseMode can read it, the
            // mode is the expected one, and the owner is this run's own original. A refusal
            // returns before the event or the marker is changed.
            if (!readLeaseMode(markerPath, heldMode) || heldMode != expected || !leaseHeldByOwnOriginal(lease)) {
                logLine(u"resume refused a malformed or differently-owned maintenance marker held by a live owner");
                return false;
            }
        }
    }
    // Also runs when no marker was found. The deletion accepts a missing file, so resuming a
    // folder that has no marker succeeds.
    resetEvent(nullptr, false);
    if (!deleteMarker(markerPath)) return false;
    return nothingAt(markerPath);
}

p::HANDLE maintenanceEvent() {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMaintenanceEventSddl, p::SDDL_REVISION_1, &descriptor,
                                                                  nullptr)) {
        logLine(u"maintenance event security descriptor failed (0x%08lX)", static_cast<unsigned long>(p::GetLastError()));
        return nullptr;
    }
    p::SECURITY_ATTRIBUTES attributes{sizeof(p::SECURITY_ATTRIBUTES), descriptor, p::FALSE};
    // Manual reset keeps the event signalled for every waiter until resetEvent clears it. If the
    // name already exists, this opens that event and the descriptor passed here is not applied.
    // The caller owns the returned handle.
    p::HANDLE event = p::CreateEventExW(&attributes, kMaintenanceEventName, p::CREATE_EVENT_MANUAL_RESET,
                                        p::SYNCHRONIZE | p::EVENT_MODIFY_STATE);
    // Saved before LocalFree, which could overwrite the last error that the log line below needs.
    const p::DWORD error = p::GetLastError();
    p::LocalFree(descriptor);
    if (event == nullptr) {
        logLine(u"maintenance event unavailable (0x%08lX); exact-path force fallback remains available",
                static_cast<unsigned long>(error));
    }
    return event;
}

}  // namespace kova::updater
