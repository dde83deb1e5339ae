/*
 * Runs one maintenance command for the installer under the apply lock. runMaintenanceCommand
 * checks the arguments, the relocation folder and the authority over the install folder, and then
 * calls the flow for that command. The stop commands leave the maintenance marker behind when they
 * end, resume and verify-driver-resume release it, and remove-driver works only while it is there.
 * A recorded Setup transaction is not replayed here: the flows refuse, or arm the installer
 * recovery that will do it.
 */
#include "updater/setup/maintenance_commands.h"

#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "updater/driver/devnode_runs.h"
#include "updater/log/updater_log.h"
#include "updater/log/user_notices.h"
#include "updater/process/apply_lock.h"
#include "updater/process/maintenance_hold.h"
#include "updater/process/process_control.h"
#include "updater/process/relaunch.h"
#include "updater/recovery/file_tree.h"
#include "updater/recovery/recovery_tasks.h"
#include "updater/recovery/update_broker.h"
#include "updater/rollback/transaction_end.h"
#include "updater/setup/installer_recovery.h"
#include "updater/setup/setup_journal.h"
#include "updater/trust/install_paths.h"
#include "updater/trust/install_trust.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;


bool is(std::u16string_view a, const char16_t* b) { return equalsIgnoringCase(a, b); }

// A marker that is missing or unreadable counts as no installer maintenance.
bool installerMarker(const std::u16string& folder) {
    LeaseMode mode = LeaseMode::Unknown;
    return readLeaseMode(folder + u"\\.kova-maintenance", mode) && mode == LeaseMode::Installer;
}

// A failed start does not change the command's result; at most it is logged.
void relaunchIfInstalled(const std::u16string& folder, bool logFailure) {
    const std::u16string app = installedAppPath(folder);
    if (!pathExists(app)) return;
    if (!relaunchApp(app, folder) && logFailure)
        logLine(u"post-reboot app relaunch did not succeed; opening KOVA manually will start the engine");
}

// Returns 2 so that a flow can log and leave in one statement. The message goes through %s, so a
// percent sign in it is not read as a format.
int refuse(const char16_t* message) {
    logLine(u"%s", message);
    return 2;
}

// Stops the application for Setup (setup is true) or for an uninstall. Setup refuses to start over
// an unfinished transaction of either kind, while an uninstall may go on over an OTA journal if
// this updater runs from outside the folder.
int stopFlow(const std::u16string& folder, bool setup) {
    const bool updateJournal = pathExists(folder + u"\\.kova-update-transaction.json");
    if (updateJournal && (setup || isPathInsideDirectory(currentExecutablePath(), folder)))
        return refuse(u"installer maintenance refused: an OTA transaction must be recovered first");
    if (setup && hasSetupRecoveryState(folder))
        return refuse(u"setup maintenance refused: an existing full-installer transaction must recover before a new Setup run");
    // Armed before the lease creates a state that would outlive a crash, so that a task exists to
    // release the marker.
    if (!armInstallerMarkerRelease(folder))
        return refuse(u"maintenance stop could not arm marker recovery before acquiring the lease");
    const p::DWORD attributes = p::GetFileAttributesW(folder.c_str());
    // The first test is needed: INVALID_FILE_ATTRIBUTES has all bits set, so a missing folder
    // would pass the directory test alone.
    if (attributes == p::INVALID_FILE_ATTRIBUTES || (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0) return 2;
    MaintenanceLeaseHold hold;
    if (!acquireMaintenanceLease(hold, folder, LeaseMode::Installer, true, setup)) return 2;
    if (updateJournal) {
        bool relaunch = false, forward = false;
        // relaunch and forward are only there to satisfy the call; nothing is started here, as the
        // installation is about to be removed.
        const std::int32_t outcome = recoverTransaction(folder, hold, relaunch, forward);
        if (outcome == kWaiting || outcome == kFailed)
            logLine(u"uninstall could not finish the OTA transaction; removing the install anyway with its journal retained");
    }
    const int result = stopInstalledApp(folder) ? 0 : 2;
    // The marker stays: the engine and the application keep away until resume.
    detachMaintenanceLease(hold);
    return result;
}

// Releases the marker when no Setup transaction is left. The temp state is reconciled before
// asking for recovery state, and tasks are cleared only after the release, so a failure on the way
// keeps the successor armed.
int resumeFlow(const std::u16string& folder) {
    if (!armInstallerMarkerRelease(folder)) return refuse(u"marker-only resume could not arm its crash successor");
    if (reconcileSetupTemp(folder) == kSetupTempAmbiguous) return refuse(u"marker-only resume found ambiguous Setup temp state");
    if (hasSetupRecoveryState(folder)) {
        // Recovery is registered only when the journal file itself exists. Other Setup state also
        // leads to the refusal below, but without a replay to arm.
        if (pathExists(setupJournalPath(folder)) && !armInstallerDriverRecovery(folder))
            logLine(u"marker-only resume could not register setup transaction replay");
        cleanupSetupHelperDir(folder);
        return refuse(u"marker-only resume refused while setup transaction manifest still exists");
    }
    cleanupSetupHelperDir(folder);
    if (!resumeMaintenance(folder, LeaseMode::Installer)) return 2;
    clearRecoveryTasks(folder, kInstallerRecoveryKinds);
    relaunchIfInstalled(folder, false);
    return 0;
}

// Without Setup state it verifies the driver live and releases the marker. With Setup state it
// reconciles first, then either releases a marker that has nothing left behind it or arms the
// installer recovery and returns 2.
int verifyFlow(const std::u16string& folder, const std::u16string& version, const std::u16string& date) {
    if (!installerMarker(folder)) return refuse(u"verify-driver-resume refused without installer maintenance");
    if (!hasSetupRecoveryState(folder)) {
        if (!armInstallerDriverVerify(folder, version, date))
            return refuse(u"verify-driver-resume could not arm its protected crash successor");
        if (runDevnodeVerify(folder, version, date, u"") != 0)
            return refuse(u"rebooted installer driver did not pass live verification; maintenance retained");
        const std::u16string state = folder + u"\\.kova-driver-activation-state";
        // Removed before the marker is released, so a failed delete keeps the installation in
        // maintenance. Only a missing file is forgiven.
        if (!p::DeleteFileW(state.c_str()) && p::GetLastError() != p::ERROR_FILE_NOT_FOUND)
            return refuse(u"installer activation passed but protected state cleanup failed; maintenance retained");
        cleanupSetupHelperDir(folder);
        if (!resumeMaintenance(folder, LeaseMode::Installer))
            return refuse(u"rebooted installer driver is healthy but maintenance could not be released");
        clearRecoveryTasks(folder, kInstallerRecoveryKinds);
        relaunchIfInstalled(folder, true);
        return 0;
    }
    // Setup left a transaction: the installer recovery takes over.
    if (!armInstallerMarkerRelease(folder)) return refuse(u"legacy verifier could not hand off to generic setup recovery");
    if (reconcileSetupTemp(folder) == kSetupTempAmbiguous) return refuse(u"legacy verifier found ambiguous Setup temp state");
    // Asked a second time because reconciling can leave no transaction behind.
    if (!hasSetupRecoveryState(folder)) {
        cleanupSetupHelperDir(folder);
        if (!resumeMaintenance(folder, LeaseMode::Installer))
            return refuse(u"legacy verifier could not release mutation-free Setup scratch state");
        clearRecoveryTasks(folder, kInstallerRecoveryKinds);
        relaunchIfInstalled(folder, false);
        return 0;
    }
    if (pathExists(setupJournalPath(folder)) && !armInstallerDriverRecovery(folder))
        return refuse(u"legacy verifier could not hand off to generic setup recovery");
    // Still a failure after a successful hand-off: the driver has not been verified, and the
    // caller shows its notice for a non-zero result.
    return 2;
}

int removeDriverFlow(const std::u16string& folder) {
    if (!installerMarker(folder)) return refuse(u"remove-driver refused without installer maintenance");
    PinnedExecutable pin;
    const std::u16string inf = folder + u"\\driver\\kova_audio.inf";
    p::DWORD exitCode = 0;
    bool ran = false;
    // Both the helper and the INF must be there. The helper stays pinned until it has ended or
    // reached the limit of 180000 ms.
    if (pinExecutable(pin, folder + u"\\driver\\kova_devnode.exe") && pathExists(inf))
        ran = runPinnedChild(pin, u"remove " + quoteArgument(inf), kRemoveDriverLimitMs, exitCode);
    pin.release();
    // ran is tested as well because exitCode starts at 0. A helper that never started is logged as
    // exit 0 and returns 2, while exit code 17 returns 3.
    if (ran && exitCode == 0) return 0;
    // A child that never ran leaves the code at 0.
    if (exitCode == kDeviceInUseExitCode) {
        logLine(u"remove-driver: KOVA's audio device is still in use; nothing was removed");
        return 3;
    }
    logLine(u"remove-driver helper failed (exit %lu)", static_cast<unsigned long>(exitCode));
    return 2;
}

// Succeeds with no Setup state, or with a journal whose recovery could be armed. Setup state
// without a journal is refused, because there is nothing to replay.
int armFlow(const std::u16string& folder) {
    bool ok = armInstallerMarkerRelease(folder) && reconcileSetupTemp(folder) != kSetupTempAmbiguous;
    const bool journal = ok && pathExists(setupJournalPath(folder));
    if (ok && journal) ok = armInstallerDriverRecovery(folder);
    if (ok && (!hasSetupRecoveryState(folder) || journal)) return 0;
    return refuse(u"could not arm protected full-installer recovery");
}

}  // namespace

int runMaintenanceCommand(std::u16string_view command, int argc, p::LPWSTR* argv) {
    const std::u16string word(command);
    const std::u16string folder = argc > 2 ? trimTrailingSeparators(argv[2]) : std::u16string();
    const bool resume = is(command, u"resume");
    const bool verify = is(command, u"verify-driver-resume");
    bool cleanup = false;
    std::u16string relocation;
    // Counts include the program name: resume, folder, option and relocation folder make 5, and
    // verify adds version and date to make 7.
    if (resume && argc == 5 && is(argv[3], u"--cleanup-relocation")) {
        cleanup = true;
        relocation = trimTrailingSeparators(argv[4]);
    } else if (verify && argc == 7 && is(argv[5], u"--cleanup-relocation")) {
        cleanup = true;
        relocation = trimTrailingSeparators(argv[6]);
    }
    // The relocation folder is deleted at the end, so it is accepted only if this executable runs
    // directly in it.
    const bool fromRelocation = cleanup && equalsIgnoringCase(parentDirectory(currentExecutablePath()), relocation);
    bool argumentsOk = argc == 3;
    if (resume) argumentsOk = argc == 3 || (cleanup && fromRelocation);
    // Fewer arguments must be rejected, since argv[3] and argv[4] are read later without another
    // check.
    if (verify) argumentsOk = argc == 5 || (cleanup && fromRelocation);
    logLine(u"---- kova_updater %s start (pid %lu) ----", word.c_str(), p::GetCurrentProcessId());

    bool authority = argumentsOk && !folder.empty() && isRegisteredInstallDir(folder);
    // Fresh-Setup authority can stand in for a registration only for stop-setup,
    // arm-installer-recovery and resume. The other commands need a registered folder.
    if (argumentsOk && !folder.empty() && !authority) {
        if (is(command, u"stop-setup")) authority = hasFreshSetupAuthority(folder, kStopSetup, false);
        if (is(command, u"arm-installer-recovery")) authority = hasFreshSetupAuthority(folder, kArmInstallerRecovery, false);
        if (resume) {
            const bool verified = cleanup && fromRelocation && verifyProtectedInstallTree(relocation);
            authority = hasFreshSetupAuthority(folder, kResumeMarkerRelease, verified);
        }
    }
    if (!authority) {
        logLine(u"maintenance command rejected without registered or protected fresh-Setup authority: \"%s\"", folder.c_str());
        return 1;
    }
    const p::HANDLE lock = acquireApplyLock(folder);
    if (!lock) {
        logLine(u"maintenance command refused while another updater is active");
        return 2;
    }
    // An unknown command that got this far matches no branch and ends with 2.
    int result = 2;
    if (is(command, u"stop") || is(command, u"stop-setup")) {
        result = stopFlow(folder, is(command, u"stop-setup"));
    } else if (resume) {
        result = resumeFlow(folder);
    } else if (verify) {
        result = verifyFlow(folder, argv[3], argv[4]);
    } else if (is(command, u"remove-driver")) {
        result = removeDriverFlow(folder);
    } else if (is(command, u"arm-installer-recovery")) {
        result = armFlow(folder);
    }
    if (verify && result != 0) notifyUser(kNoticeSetupUnfinished);
    p::CloseHandle(lock);
    // Runs after a failed flow too, but not after the early returns for missing authority or a
    // busy lock.
    if (cleanup) cleanupRelocationDir(relocation);
    // The broker and the program folders go only once the driver is removed; with result 2 or 3
    // they stay in place.
    if (is(command, u"remove-driver") && result == 0) {
        unregisterBroker(folder);
        p::DeleteFileW((folder + u"\\.kova-apply-outcome.json").c_str());
        p::DeleteFileW((folder + u"\\.kova-broker-consumed.json").c_str());
        deleteTree(folder + u"\\ui");
        deleteTree(folder + u"\\engine");
    }
    logLine(u"---- kova_updater %s exit %d ----", word.c_str(), result);
    return result;
}

}  // namespace kova::updater
