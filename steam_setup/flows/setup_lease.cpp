/*
 * Takes and releases the maintenance marker that lets one setup or update run at a time. take
 * makes sure the folder exists, optionally clears what no KOVA writer left there, then tries to
 * write the marker and sorts a refusal into Busy or Failed. held_ carries the result to release,
 * which removes the marker only if this object wrote it.
 */
#include "steam_setup/flows/setup_lease.h"

#include "common/maintenance_lease.h"
#include "kova/platform/files/file_status.h"
#include "kova/platform/files/file_system.h"
#include "steam_setup/maintenance_marker.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/stuck_marker.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

// A plain file at the path does not count, since the marker needs a folder to live in.
bool folderThere(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What is at the path when it is no plain file (a folder, a link, a pipe): no writer's marker or
// pending text is ever anything but a plain file. Gone afterwards, with its line; false with the
// line that says why it stays.
bool clearNonFile(const std::u16string& path) {
    p::FILE_STATUS_INFO status{};
    if (!p::GetFileStatusW(path.c_str(), p::FALSE, &status) || status.type == p::FileType::Regular) return true;
    if (removeTree(path)) {
        logLine(u"removed what no KOVA setup or update writes at the maintenance marker's place: \"%ls\"", path.c_str());
        return true;
    }
    logLine(u"could not remove \"%ls\" from the maintenance marker's place: a running program holds what is in it; "
            u"\"kova_steam_setup uninstall\" clears it once that program has ended",
            path.c_str());
    return false;
}

}  // namespace

// With removeUnproven false, as the install flow calls it, a foreign object at the marker's place
// is left alone and the take fails. A repeated call while held returns Taken without writing
// again.
SetupLease::Outcome SetupLease::take(bool removeUnproven) {
    if (held_) return Outcome::Taken;
    // An uninstall that has just let its lease go removes the empty folder: made again.
    constexpr int kTurns = 3;
    for (int turn = 0; turn < kTurns; ++turn) {
        if (!folderThere(folder_)) {
            // Creation can fail because another run made the folder first, so only a folder that
            // is still absent is a failure. madeFolder_ is set just when this object created it.
            if (createProtectedFolder(folder_)) madeFolder_ = true;
            else if (!folderThere(folder_)) return Outcome::Failed;
        }
        const std::u16string markerPath = maintenanceMarkerPath(folder_);
        if (removeUnproven &&
            (!clearNonFile(markerPath) || !clearNonFile(updater::pendingMarkerPath(markerPath))))
            return Outcome::Failed;
        MarkerWrite outcome = tryWriteMaintenanceMarker(folder_);
        // After the delete the marker is tried once more, and a new refusal goes through the same
        // checks below, so another run that got in between is reported as Busy.
        if (!outcome.written && outcome.refusal == MarkerRefusal::NotProvenOurs && removeUnproven) {
            if (p::DeleteFileW(markerPath.c_str())) {
                logLine(u"removed a maintenance marker that no KOVA setup or update wrote: \"%ls\"", markerPath.c_str());
                outcome = tryWriteMaintenanceMarker(folder_);
            }
        }
        if (outcome.written) {
            held_ = true;
            return Outcome::Taken;
        }
        // A missing path here means the folder vanished between the check and the write; the next
        // turn makes it again, up to three turns in all.
        if (outcome.refusal == MarkerRefusal::Failed &&
            (outcome.error == p::ERROR_PATH_NOT_FOUND || outcome.error == p::ERROR_FILE_NOT_FOUND))
            continue;
        const std::u16string path = maintenanceMarkerPath(folder_);
        if (outcome.refusal == MarkerRefusal::HeldByOwner) {
            logLine(u"another KOVA setup or update is running: process %lu holds \"%ls\"; this run changed nothing",
                    static_cast<p::DWORD>(outcome.ownerPid), path.c_str());
            return Outcome::Busy;
        }
        if (outcome.refusal == MarkerRefusal::BeingWritten) {
            logLine(u"another KOVA setup or update is running: it is writing \"%ls\"; this run changed nothing",
                    path.c_str());
            return Outcome::Busy;
        }
        logMarkerRefusal(folder_, outcome);
        return Outcome::Failed;
    }
    logLine(u"could not write the maintenance marker \"%ls\": the folder keeps going away",
            maintenanceMarkerPath(folder_).c_str());
    return Outcome::Failed;
}

void SetupLease::release() {
    // A second release does nothing, so it cannot remove a marker another run has written since.
    if (!held_) return;
    held_ = false;
    removeMaintenanceMarker(folder_);
}

}  // namespace kova::steam_setup
