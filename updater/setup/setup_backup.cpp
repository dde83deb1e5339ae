/*
 * Checks, restores and retires the backup of the old installation that a Setup run keeps. The
 * checks compare an INF's version and date with the journal and test signatures before recovery
 * binds or accepts a package. restoreSetupBackup moves entries back one by one and can be repeated
 * after a crash. retireSetupBackup empties the backup but keeps its manifest until the whole
 * folder is renamed away. A restore must be complete before retiring, which deletes whatever
 * entries are left.
 */
#include "updater/setup/setup_backup.h"

#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "updater/driver/driver_identity.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"
#include "updater/recovery/file_tree.h"
#include "updater/rollback/sweeps.h"
#include "updater/state/protected_write.h"
#include "updater/trust/install_paths.h"
#include "updater/trust/signature_gate.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

constexpr const char16_t* kCohortEntries[] = {u"ui", u"engine", u"driver", u"KOVA.exe", u"kova_updater.exe", u"versions.json"};
// Restoring puts the application back first and the helper last.
constexpr const char16_t* kRestoreOrder[] = {u"ui", u"KOVA.exe", u"versions.json", u"engine", u"driver", u"kova_updater.exe"};
constexpr int kRetiredNames = 64;


bool infIs(const std::u16string& inf, const std::u16string& version, const std::u16string& date) {
    std::u16string readDate, readVersion;
    return readInfDriverVer(inf, readDate, readVersion) && readDate == date && readVersion == version;
}

std::u16string liveInf(std::u16string_view installDir) { return std::u16string(installDir) + u"\\driver\\kova_audio.inf"; }
std::u16string backupInf(std::u16string_view installDir) { return setupBackupDirPath(installDir) + u"\\driver\\kova_audio.inf"; }

void logRetireFailure() {
    logLine(u"terminal setup backup namespace could not be renamed with its manifest intact; retaining transaction ownership");
}

}  // namespace

// Process 812 at tick 5000 gives setup-backup-terminal-812-5000-0 first; n only matters if that
// name is taken.
std::u16string retiredSetupBackupPath(std::u16string_view installDir, unsigned long pid, unsigned long long tick, int n) {
    return residueFolderPath(installDir) + u"\\setup-backup-terminal-" + p::widen(std::to_string(pid)) + u"-" +
           p::widen(std::to_string(tick)) + u"-" + p::widen(std::to_string(n));
}

bool checkPreCopyOldIdentity(std::u16string_view installDir, const SetupJournal& journal) {
    if (!journal.hasOldCohort) return false;
    // The backup's package when Setup already moved it there, else the one still in place.
    const std::u16string inf = pathExists(backupInf(installDir)) ? backupInf(installDir) : liveInf(installDir);
    if (!infIs(inf, journal.oldInfVersion, journal.oldInfDate)) {
        logLine(u"pre-copy recovery refused an old INF identity mismatch");
        return false;
    }
    return true;
}

// Covers the driver package alone, not the other entries of the installation.
bool checkForwardCohort(std::u16string_view installDir, const SetupJournal& journal) {
    return infIs(liveInf(installDir), journal.forwardInfVersion, journal.forwardInfDate) &&
           signatureGate(std::u16string(installDir) + u"\\driver");
}

bool checkRollbackCohort(std::u16string_view installDir, const SetupJournal& journal) {
    if (!journal.hasOldCohort) return false;
    const std::u16string backup = setupBackupDirPath(installDir);
    // All six entries must still be in the backup, so this fails once a restore has moved one out.
    for (const char16_t* entry : kCohortEntries) {
        if (!pathExists(backup + u"\\" + entry)) return false;
    }
    return infIs(backupInf(installDir), journal.oldInfVersion, journal.oldInfDate) && signatureGate(backup);
}

// Does not test hasOldCohort, so callers must have done so. versions.json is checked for presence
// only.
bool checkRestoredOldCohort(std::u16string_view installDir, const SetupJournal& journal) {
    const std::u16string root(installDir);
    return infIs(liveInf(installDir), journal.oldInfVersion, journal.oldInfDate) && pathExists(root + u"\\versions.json") &&
           verifySignature(root + u"\\KOVA.exe") && verifySignature(root + u"\\kova_updater.exe") &&
           signatureGate(root + u"\\ui") && signatureGate(root + u"\\engine") && signatureGate(root + u"\\driver");
}

bool restoreSetupBackup(std::u16string_view installDir) {
    const std::u16string backup = setupBackupDirPath(installDir);
    for (const char16_t* entry : kRestoreOrder) {
        const std::u16string live = std::u16string(installDir) + u"\\" + entry;
        const std::u16string kept = backup + u"\\" + entry;
        bool restored = false;
        // An entry missing from the backup is fine if it is live: it was moved back by an earlier
        // run or had never left. If ui was restored before a crash, the next run accepts it here
        // and goes on with KOVA.exe.
        if (!pathExists(kept)) {
            restored = pathExists(live);
        } else {
            // The kept copy is untouched until the move, so a crash after this delete is repaired
            // by running again. If the live entry cannot be removed, the move is not tried.
            if (pathExists(live)) deleteTree(live);
            crashPoint("setup-restore-live-removed");
            restored = !pathExists(live) && moveWithRetry(kept, live);
        }
        if (!restored) {
            logLine(u"setup rollback could not restore %s", entry);
            return false;
        }
        crashPoint("setup-restore-entry");
    }
    return true;
}

bool retireSetupBackup(std::u16string_view installDir) {
    const std::u16string backup = setupBackupDirPath(installDir);
    std::vector<std::u16string> names;
    if (!listDirectoryNames(backup, names)) return false;
    for (const std::u16string& name : names) {
        // The manifest stays until the rename, so an interrupted clean-up still finds its record.
        if (equalsIgnoringCase(name, u".transaction.json")) continue;
        const std::u16string path = backup + u"\\" + name;
        deleteTree(path);
        // What could not be deleted in place is handed to the residue sweep; if it is still there
        // afterwards, the backup is kept.
        if (pathExists(path)) sweepResidue(installDir, path);
        if (pathExists(path)) {
            logLine(u"terminal setup backup payload \"%s\" could not leave the owned backup namespace; retaining the manifest",
                    path.c_str());
            return false;
        }
    }
    crashPoint("setup-retire-emptied");
    // The rename does not create missing parent folders.
    if (!ensureDirectoryTree(residueFolderPath(installDir))) {
        logRetireFailure();
        return false;
    }
    const unsigned long pid = p::GetCurrentProcessId();
    const unsigned long long tick = p::GetTickCount64();
    for (int n = 0; n < kRetiredNames; ++n) {
        const std::u16string retired = retiredSetupBackupPath(installDir, pid, tick, n);
        // With no flags the move neither replaces an existing target nor copies to another volume,
        // so the folder leaves as a whole or not at all.
        if (p::MoveFileExW(backup.c_str(), retired.c_str(), 0)) {
            logLine(u"terminal setup backup namespace moved aside with its manifest intact: \"%s\"", retired.c_str());
            // The sweep's outcome is not needed, because the backup has already left its place.
            sweepResidue(installDir, retired);
            return true;
        }
        const p::DWORD error = p::GetLastError();
        // Only a taken name is worth another try, up to 64 in all; other errors end the loop.
        if (error != p::ERROR_ALREADY_EXISTS && error != p::ERROR_FILE_EXISTS) break;
    }
    logRetireFailure();
    return false;
}

}  // namespace kova::updater
