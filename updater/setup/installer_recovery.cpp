/*
 * Replays an interrupted Setup run from its journal until it ends as forward-accepted or
 * rollback-restored, and then cleans up. recoverInstaller decides who may run, from which folder
 * and under which lock; it settles a folder without Setup state by itself and otherwise passes the
 * journal to InstallerRecovery::run. There each phase is written to disk before the next block
 * tests it, so one call can pass through several phases and a restart resumes at the last one
 * written. Failures inside a phase leave through notFinished, which detaches the lease and arms
 * the recovery task again.
 */
#include "updater/setup/installer_recovery.h"

#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/text.h"
#include "updater/driver/devnode_runs.h"
#include "updater/driver/reboot_hints.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/process/apply_lock.h"
#include "updater/process/process_control.h"
#include "updater/process/relaunch.h"
#include "updater/recovery/file_tree.h"
#include "updater/recovery/helper_copies.h"
#include "updater/recovery/recovery_tasks.h"
#include "updater/rollback/sweeps.h"
#include "updater/setup/setup_backup.h"
#include "updater/setup/setup_journal.h"
#include "updater/state/journal_values.h"
#include "updater/trust/install_paths.h"
#include "updater/trust/install_trust.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

// From forwardPending and rollbackBinding this only means that the phase moved on and run may
// continue. From recoverInstaller it can also mean that a relocated copy took over the work.
constexpr int kFinished = 0;
constexpr int kRefused = 1;
constexpr int kNotFinished = 2;


// A file that is already gone counts as deleted, so a clean-up that was cut short after this step
// passes it on the next run.
bool deleteIfPresent(const std::u16string& path) {
    if (p::DeleteFileW(path.c_str())) return true;
    const p::DWORD error = p::GetLastError();
    return error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND;
}

// Keeps the apply lock until recoverInstaller returns, by whichever path. A null value, from a
// lock that was not obtained, is not closed.
struct LockHandle {
    p::HANDLE value = nullptr;
    ~LockHandle() {
        if (value) p::CloseHandle(value);
    }
};

// One run of the phase machine over the journal, with what it needs of the run around it.
class InstallerRecovery {
public:
    InstallerRecovery(std::u16string installDir, bool relocated, std::u16string relocationDir)
        : dir_(std::move(installDir)), relocated_(relocated), relocationDir_(std::move(relocationDir)) {}

    int run(bool driverMode, const std::u16string& expectedVersion, const std::u16string& expectedDate);

private:
    std::u16string path(const char16_t* leaf) const { return dir_ + u"\\" + leaf; }
    int notFinished() { return keepInstallerRecoveryArmed(lease_, dir_); }
    // The phase changes in memory before the write, so after a failed write journal_ is ahead of
    // the disk. Callers must then leave and not go on to the next phase.
    bool advance(const char16_t* phase) {
        journal_.phase = phase;
        if (!writeSetupJournal(dir_, journal_)) return false;
        crashPoint("setup-journal-advanced");
        return true;
    }
    bool rearm() { return armInstallerDriverRecovery(dir_); }
    int forwardPending();
    int rollbackBinding();
    int terminalCleanup();

    std::u16string dir_;
    bool relocated_;
    std::u16string relocationDir_;
    SetupJournal journal_;
    // Not held when a terminal phase is replayed after the marker has already gone, which is why
    // its users test held first.
    MaintenanceLeaseHold lease_;
};

bool isTerminal(const std::u16string& phase) { return phase == u"forward-accepted" || phase == u"rollback-restored"; }

// The phase blocks stand in the order in which phases follow each other, so an advance in one is
// picked up by a later one in the same call. For example, forward-pending with an old cohort and a
// failed verification can pass through rollback-binding, rollback-restoring and rollback-restored
// and reach the clean-up in one run.
int InstallerRecovery::run(bool driverMode, const std::u16string& expectedVersion, const std::u16string& expectedDate) {
    if (!loadSetupJournal(dir_, journal_)) {
        logLine(u"full-installer transaction is malformed; staying offline");
        return kNotFinished;
    }
    if (driverMode) {
        // pre-copy counts as forward here although it is recovered by putting the old files back.
        // When the two versions differ, arguments that fit pre-copy therefore stop matching once
        // the phase is rollback-restored.
        const bool forward = journal_.phase == u"pre-copy" || journal_.phase == u"forward-pending" ||
                             journal_.phase == u"forward-accepted";
        const std::u16string& version = forward ? journal_.forwardInfVersion : journal_.oldInfVersion;
        const std::u16string& date = forward ? journal_.forwardInfDate : journal_.oldInfDate;
        if (expectedVersion != version || expectedDate != date) {
            logLine(u"full-installer recovery arguments disagree with protected transaction identity");
            rearm();
            return kNotFinished;
        }
    }
    // Armed before the lease is taken or a file is moved, so a crash from here on still leaves a
    // task that comes back to the journal.
    if (!rearm()) {
        logLine(u"full-installer recovery could not arm its crash successor");
        return kNotFinished;
    }
    const std::u16string marker = path(u".kova-maintenance");
    if (pathExists(marker)) {
        LeaseMode mode = LeaseMode::Unknown;
        // A marker that cannot be read or has another mode is left untouched. No lease is held yet
        // and the task is already armed, so the plain code is enough.
        if (!readLeaseMode(marker, mode) || mode != LeaseMode::Installer) return kNotFinished;
        if (!acquireMaintenanceLease(lease_, dir_, LeaseMode::Installer, true, false)) return kNotFinished;
        // From here a lease is held, so failures go through notFinished. In a terminal phase the
        // application is not stopped, because no installed files are going to be replaced.
        if (!isTerminal(journal_.phase) && !stopInstalledApp(dir_)) return notFinished();
    } else if (!isTerminal(journal_.phase)) {
        logLine(u"full-installer recovery refused without installer maintenance");
        return kNotFinished;
    }

    // The identity is checked before the restore, which deletes live entries, and the signatures
    // afterwards on the files that are then in place. With no old cohort the first check fails and
    // nothing is touched.
    if (journal_.phase == u"pre-copy") {
        if (!checkPreCopyOldIdentity(dir_, journal_) || !restoreSetupBackup(dir_) || !checkRestoredOldCohort(dir_, journal_))
            return notFinished();
        if (!advance(u"rollback-restored") || !rearm()) return notFinished();
    }
    if (journal_.phase == u"forward-pending") {
        if (const int result = forwardPending(); result != kFinished) return result;
    }
    // rollback-reboot is rollback-binding after a bind that asked for a reboot; both repeat the
    // same steps, and the state file decides between verifying and binding.
    if (journal_.phase == u"rollback-binding" || journal_.phase == u"rollback-reboot") {
        if (const int result = rollbackBinding(); result != kFinished) return result;
    }
    if (journal_.phase == u"rollback-restoring") {
        if (!restoreSetupBackup(dir_) || !advance(u"rollback-restored") || !rearm()) return notFinished();
    }
    // Checked even right after a restore, since a restart can enter here directly and the journal
    // alone does not prove what is on disk.
    if (journal_.phase == u"rollback-restored") {
        if (!journal_.hasOldCohort || !checkRestoredOldCohort(dir_, journal_)) {
            logLine(u"restored Setup cohort cannot be accepted from its protected manifest");
            return notFinished();
        }
        // Both 2 and other non-zero results keep the maintenance state; the value only selects the
        // log text.
        const int probe = runStandardUserDriverProbe(dir_);
        if (probe != 0) {
            logLine(probe == 2 ? u"restored Setup cohort awaits an interactive standard-user session"
                               : u"restored Setup cohort failed the standard-user driver probe");
            return notFinished();
        }
    }
    return terminalCleanup();
}

// Steps A: accept the forward package, bind it again for a fresh installation, or turn back.
int InstallerRecovery::forwardPending() {
    const std::u16string activation = path(u".kova-driver-activation-state");
    bool accepted = false;
    if (pathExists(activation)) {
        const int verified = runDevnodeVerify(dir_, journal_.forwardInfVersion, journal_.forwardInfDate, activation);
        if (verified == 0) accepted = true;
        if (verified == 2) return notFinished();
    }
    if (!accepted && journal_.hasOldCohort) {
        // A failed delete does not stop the rollback, because terminalCleanup removes this file
        // again and insists on it.
        pi::deleteProtectedFile(activation);
        if (!advance(u"rollback-binding")) return notFinished();
        return kFinished;
    }
    if (!accepted) {
        // Stricter than the rollback path: an old state file left here would be taken by the next
        // run as evidence for the new bind.
        if (!pi::deleteProtectedFile(activation) && pathExists(activation)) return notFinished();
        if (!checkForwardCohort(dir_, journal_)) return notFinished();
        const DevnodeInstallResult bound = rebindDriverPackage(dir_, path(u"driver"), activation, false);
        // The phase stays forward-pending, so the run after the reboot starts again at the top of
        // this method.
        if (bound == 1 || bound == 2) {
            if (!recordDriverRebootRequired(dir_)) logLine(u"fresh Setup retry could not write its reboot marker");
            return notFinished();
        }
        // The probe runs only after a completed bind. With bound at 3, probe becomes 1 and the
        // failure is logged; with bound at 0 and probe at 2, the method waits without that
        // message.
        const int probe = bound == 0 ? runStandardUserDriverProbe(dir_) : 1;
        if (probe == 2) return notFinished();
        if (probe != 0) {
            logLine(u"fresh installer target bind/acceptance is still incomplete; retaining repair state");
            return notFinished();
        }
    }
    if (!advance(u"forward-accepted") || !rearm()) return notFinished();
    return kFinished;
}

// Steps B: the old package from the backup, verified live or bound again.
int InstallerRecovery::rollbackBinding() {
    // The backup must be complete and match the journal before its driver is bound. Entries leave
    // the backup only in rollback-restoring, so this check comes before any of them has moved.
    if (!checkRollbackCohort(dir_, journal_)) return notFinished();
    const std::u16string rollbackState = path(u".kova-driver-rollback-state");
    if (pathExists(rollbackState)) {
        // An existing state file means verify and not bind again; a failed verification waits for
        // a later run.
        if (runDevnodeVerify(dir_, journal_.oldInfVersion, journal_.oldInfDate, rollbackState) != 0) return notFinished();
    } else {
        const DevnodeInstallResult bound =
            rebindDriverPackage(dir_, setupBackupDirPath(dir_) + u"\\driver", rollbackState, true);
        if (bound == 1 || bound == 2) {
            // The reboot marker is written only once the journal holds rollback-reboot. Either way
            // the run ends here.
            if (advance(u"rollback-reboot")) recordDriverRebootRequired(dir_);
            return notFinished();
        }
        if (bound != 0 || runStandardUserDriverProbe(dir_) != 0) return notFinished();
    }
    if (!advance(u"rollback-restoring")) return notFinished();
    return kFinished;
}

int InstallerRecovery::terminalCleanup() {
    // Must come first: once the backup and its manifest are retired there is no journal to replay,
    // and only this task can still free a marker left by a crash.
    if (!armInstallerMarkerRelease(dir_)) {
        logLine(u"full-installer terminal cleanup refused to delete its manifest without a protected marker-release successor");
        return notFinished();
    }
    if (!deleteIfPresent(path(u".kova-driver-activation-state")) || !deleteIfPresent(path(u".kova-driver-rollback-state"))) {
        logLine(u"full-installer terminal state cleanup is incomplete");
        return notFinished();
    }
    if (!removeDriverRebootHints(dir_)) {
        logLine(u"full-installer reboot marker cleanup is incomplete");
        return notFinished();
    }
    // The result is ignored, as a helper folder that cannot go yet must not hold up the end of the
    // transaction.
    cleanupSetupHelperDir(dir_);
    if (!retireSetupBackup(dir_)) {
        logLine(u"full-installer terminal backup cleanup is incomplete");
        return notFinished();
    }
    if (lease_.held && !releaseMaintenanceLease(lease_)) {
        // Does not use notFinished, which would arm driver recovery for a manifest that was just
        // retired. The marker-release task armed at the top takes over.
        detachMaintenanceLease(lease_);
        logLine(u"terminal installer marker release deferred to its protected successor");
        return kNotFinished;
    }
    // Tasks are cleared only after the marker is released, and the application is started after
    // that because it keeps away while the marker stands.
    clearRecoveryTasks(dir_, kInstallerRecoveryKinds);
    if (pathExists(installedAppPath(dir_))) relaunchApp(installedAppPath(dir_), dir_);
    if (relocated_) cleanupRelocationDir(relocationDir_);
    logLine(u"full-installer driver transaction reached terminal state");
    return kFinished;
}

// A timeout after 60000 ms returns false, and recoverInstaller then gives up before taking the
// lock.
bool waitForParent(p::DWORD parentPid) {
    const p::HANDLE parent = p::OpenProcess(p::SYNCHRONIZE, p::FALSE, parentPid);
    if (parent == nullptr) return true;  // nothing to wait for
    const bool ended = p::WaitForSingleObject(parent, kParentWaitMs) == p::WAIT_OBJECT_0;
    p::CloseHandle(parent);
    return ended;
}

}  // namespace

// Detaching leaves the marker on disk. The result is kNotFinished even when arming fails, so
// callers can return it directly.
int keepInstallerRecoveryArmed(MaintenanceLeaseHold& lease, std::u16string_view installDir) {
    if (lease.held) detachMaintenanceLease(lease);
    if (!armInstallerDriverRecovery(installDir)) logLine(u"WARNING: full-installer recovery could not be re-registered");
    return kNotFinished;
}

bool cleanupSetupHelperDir(std::u16string_view installDir) {
    const std::u16string folder = setupHelperDirPath(installDir);
    deleteTree(folder);
    if (!pathExists(folder)) return true;
    const std::u16string running = parentDirectory(currentExecutablePath());
    // A running executable cannot delete its own folder. In this case no deletion at reboot is
    // queued, since Setup removes the folder itself.
    if (equalsIgnoringCase(running, folder)) {
        logLine(u"setup helper directory left for Setup to remove after this helper exits: \"%s\"", folder.c_str());
        return false;
    }
    queueDeleteAtReboot(folder);
    logLine(u"setup helper directory cleanup deferred until helper exit/reboot: \"%s\"", folder.c_str());
    return false;
}

// Starts a staged copy outside the running updater's place, because the restore replaces
// kova_updater.exe. The copy gets this process id and waits for it to end, so the child handles
// can be closed at once.
bool handOffInstallerRecovery(std::u16string_view installDir) {
    std::u16string folder;
    PinnedExecutable pin;
    if (!createStagingDir(currentExecutablePath(), installDir, folder, pin)) return false;
    // The expected INF identity is not passed on: the copy runs plain recover-installer.
    const std::u16string arguments = u"recover-installer " + quoteArgument(installDir) +
                                     u" --installer-relocated --relocation-dir " + quoteArgument(folder) +
                                     u" --parent-pid " + p::widen(std::to_string(p::GetCurrentProcessId()));
    p::PROCESS_INFORMATION child{};
    if (startPinnedChild(pin, arguments, 0, nullptr, child)) {
        p::CloseHandle(child.hThread);
        p::CloseHandle(child.hProcess);
        logLine(u"full-installer recovery handed off to protected updater copy");
        return true;
    }
    pin.release();
    deleteTree(folder);
    return false;
}

int recoverInstaller(std::u16string_view installDirView, std::u16string_view expectedVersionView,
                     std::u16string_view expectedDateView, bool relocated, std::u16string_view relocationDirView,
                     p::DWORD parentPid) {
    const std::u16string installDir(installDirView), expectedVersion(expectedVersionView), expectedDate(expectedDateView);
    const std::u16string relocationDir(relocationDirView);
    // One value is enough to select driver mode, and then both must pass the format checks below.
    const bool driverMode = !expectedVersion.empty() || !expectedDate.empty();
    const std::u16string running = currentExecutablePath();
    bool relocationVerified = false;
    if (relocated) {
        const std::u16string own = parentDirectory(running);
        // The named folder must be the one this executable runs from, as it is deleted at the end.
        if (relocationDir.empty() || !equalsIgnoringCase(relocationDir, own)) return kRefused;
        relocationVerified = verifyProtectedInstallTree(relocationDir);
    }
    const bool registered = isRegisteredInstallDir(installDir);
    // Fresh-Setup authority is considered only when no install location is registered at all.
    const bool fresh = !registered && readRegisteredInstallLocation().empty() &&
                       hasFreshSetupAuthority(installDir, kRecoverInstaller, relocationVerified);
    if (!registered && !fresh) return kRefused;
    if (driverMode && (!isDottedVersion(expectedVersion) || !isDriverVerDate(expectedDate))) return kRefused;
    if (!relocated && isPathInsideDirectory(running, installDir)) {
        // Armed before the hand-off, so a copy that fails to start still leaves a task behind.
        return armInstallerDriverRecovery(installDir) && handOffInstallerRecovery(installDir) ? kFinished : kNotFinished;
    }
    if (parentPid != 0 && !waitForParent(parentPid)) return kNotFinished;
    LockHandle lock;
    lock.value = acquireApplyLock(installDir);
    if (!lock.value) return kNotFinished;
    sweepStaleArtifacts(installDir);
    if (!armInstallerDriverRecovery(installDir)) return kNotFinished;
    if (reconcileSetupTemp(installDir) == kSetupTempAmbiguous) {
        logLine(u"full-installer recovery found ambiguous Setup temp state");
        return kNotFinished;
    }
    // Without Setup state only the marker has to be released, unless an OTA journal shows that
    // another transaction still needs the maintenance.
    if (!hasSetupRecoveryState(installDir)) {
        if (pathExists(installDir + u"\\.kova-update-transaction.json")) {
            logLine(u"generic Setup marker recovery deferred to the active OTA transaction");
            return kNotFinished;
        }
        cleanupSetupHelperDir(installDir);
        if (!resumeMaintenance(installDir, LeaseMode::Installer)) return kNotFinished;
        clearRecoveryTasks(installDir, kInstallerRecoveryKinds);
        if (pathExists(installedAppPath(installDir))) relaunchApp(installedAppPath(installDir), installDir);
        logLine(u"generic full-installer recovery completed marker-only state");
        return kFinished;
    }
    InstallerRecovery recovery(installDir, relocated, relocationDir);
    return recovery.run(driverMode, expectedVersion, expectedDate);
}

}  // namespace kova::updater
