/*
 * Brings a journaled update to one of two ends, wholly new or wholly old, by writing each phase to
 * the journal around the step it covers, so that a process that dies can be replayed from disk.
 * recoverTransaction holds the maintenance lease, stops the application and picks a path from the
 * recorded phase. Forward activation leads to commitTransaction or turns into rollbackTransaction,
 * and both of these finish in cleanupTransactionState. Activation and rollback each have a state
 * file in the installation, whose presence switches a resumed run from binding the driver to
 * verifying it. Undo steps accept work that is already done, which makes a repeated rollback
 * possible.
 */
#include "updater/rollback/transaction_end.h"

#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/driver/devnode_runs.h"
#include "updater/driver/driver_identity.h"
#include "updater/driver/driver_store_steps.h"
#include "updater/driver/reboot_hints.h"
#include "updater/recovery/file_tree.h"
#include "updater/state/apply_outcome.h"
#include "updater/state/installed_versions.h"
#include "updater/state/journal_values.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/process/process_control.h"
#include "updater/state/protected_write.h"
#include "updater/recovery/recovery_tasks.h"
#include "updater/rollback/sweeps.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"
#include "kova/json/json_within_nesting.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// A variadic log call does not convert its arguments, so the DWORD is cast to the unsigned long
// that %08lX reads.
unsigned long code(p::DWORD value) { return static_cast<unsigned long>(value); }

std::u16string activationStatePath(std::u16string_view installDir) {
    return std::u16string(installDir) + u"\\.kova-driver-activation-state";
}
// Kept apart from the activation state: a rollback that follows a forward bind must not take the
// forward file for its own, or it would verify the old driver without having bound it.
std::u16string rollbackStatePath(std::u16string_view installDir) {
    return std::u16string(installDir) + u"\\.kova-driver-rollback-state";
}

// The phase changes in memory before the write. When the write fails, memory is ahead of the disk,
// so callers give up with kFailed and the next run starts from the phase on disk.
bool setPhase(std::u16string_view installDir, TransactionJournal& journal, const char16_t* phase) {
    journal.phase = phase;
    return writeOtaJournal(installDir, journal);
}

// Turns later acceptance checks towards the old driver. It changes memory only and becomes durable
// with the next setPhase, so it belongs before that call and only on the way back.
void expectOriginalIdentity(TransactionJournal& journal) {
    journal.expectedActiveDriverVersion = journal.originalActiveDriverVersion;
    journal.expectedActiveDriverDate = journal.originalActiveDriverDate;
}

// A restart is needed: the phase says which side waits, the hints tell the application.
std::int32_t awaitRestart(std::u16string_view installDir, TransactionJournal& journal, const char16_t* phase) {
    // The phase goes first: if recording the hint then fails, the journal already names the
    // waiting side and a replay resumes there.
    if (!setPhase(installDir, journal, phase)) return kFailed;
    if (!recordDriverRebootRequired(installDir)) return kFailed;
    return kWaiting;
}

// Removes the folder at `path`; true when it is gone.
bool clearTree(const std::u16string& path) {
    // The outcome of deleteTree is not consulted; what counts is whether the path still exists, so
    // a path that was absent from the start succeeds.
    if (pathExists(path)) deleteTree(path);
    return !pathExists(path);
}

// Can be repeated after a crash. With an old directory recorded, a crash between clearing the
// target and moving the backup leaves only the backup, and the next run moves it; a crash after
// the move leaves only the target, which counts as restored.
bool undoWholeDirectory(std::u16string_view installDir, const TransactionJournal& journal, const SwapRecord& swap) {
    const std::u16string backup = swapBackupPath(installDir, journal, swap);
    const std::u16string target = componentTargetPath(installDir, swap.component);
    const bool haveBackup = pathExists(backup);
    if (swap.hadOld) {
        if (!haveBackup) {
            if (pathExists(target)) return true;  // already restored
            logLine(u"recovery lost both original target and backup for %s", swap.component.c_str());
            return false;
        }
        // The target has to be gone before the backup can take its name. If clearing fails, the
        // backup has not been touched and a later run can try again.
        if (!clearTree(target)) return false;
        return moveWithRetry(backup, target);
    }
    // The record says there was nothing to back up, so a backup contradicts it. Neither directory
    // is deleted, because either could hold the only copy of something.
    if (haveBackup) {
        logLine(u"recovery found an impossible backup for an originally absent target; preserving it");
        return false;
    }
    return clearTree(target);
}

}  // namespace

// The pointer refers into journal.swaps and lasts only as long as that vector is unchanged. Null
// means that no driver has to be bound again.
const SwapRecord* findDriverRebindSwap(const TransactionJournal& journal) {
    for (const SwapRecord& swap : journal.swaps) {
        if (swap.component == u"driver" && swap.driverRebind) return &swap;
    }
    return nullptr;
}

// False covers both an unreadable file and a document whose root is not an object. In the second
// case `out` has already been overwritten.
bool readVersionsObject(std::u16string_view installDir, nlohmann::json& out) {
    std::vector<std::uint8_t> bytes;
    if (!privileged_input::readFileByPath(versionsJsonPath(installDir), bytes)) return false;
    out = kova::json::parseWithinNesting(bytes);
    return out.is_object();
}

// A journal that is already missing counts as removed, so a repeated clean-up succeeds.
bool removeJournalFile(std::u16string_view installDir) {
    const std::u16string path = otaJournalPath(installDir);
    if (!p::DeleteFileW(path.c_str())) {
        const p::DWORD error = p::GetLastError();
        if (error != p::ERROR_FILE_NOT_FOUND) {
            logLine(u"transaction journal removal failed (0x%08lX)", code(error));
            return false;
        }
    }
    return p::GetFileAttributesW(path.c_str()) == p::INVALID_FILE_ATTRIBUTES;
}

// Expects a journal in its terminal phase, "committed" or "rolled-back". The journal is removed
// last: a crash at an earlier step leaves that phase on disk, and the replay comes back here to
// repeat the sweep.
void cleanupTransactionState(std::u16string_view installDir, const TransactionJournal& journal) {
    // Once the journal is gone nothing else knows how this transaction ended.
    recordConcludedOutcome(installDir, journal);
    crashPoint("cleanup-outcome-recorded");
    bool keepJournal = false;
    // A driver swap without a re-bind, or required acceptance without a driver swap, is enough to
    // have the driver's state files cleaned.
    bool driver = journal.driverAcceptanceRequired;
    for (const SwapRecord& swap : journal.swaps) {
        sweepResidue(installDir, swapBackupPath(installDir, journal, swap));
        driver = driver || swap.component == u"driver";
    }
    sweepNewStagingDirs(installDir);
    if (driver) {
        // A state file left behind would make a later transaction verify a driver it has not
        // bound, so any failure other than "not found" keeps the journal and with it another
        // attempt.
        for (const std::u16string& state : {activationStatePath(installDir), rollbackStatePath(installDir)}) {
            if (privileged_input::deleteProtectedFile(state)) continue;
            const p::DWORD error = p::GetLastError();
            if (error == p::ERROR_FILE_NOT_FOUND) continue;
            logLine(u"transaction cleanup could not remove activation state \"%s\" (0x%08lX); retaining the journal",
                    state.c_str(), code(error));
            keepJournal = true;
        }
        if (!removeDriverRebootHints(installDir)) {
            logLine(u"driver reboot hint could not be removed; it is advisory only and does not affect this transaction");
        }
    }
    crashPoint("cleanup-residue-swept");
    if (!armUpdateRecovery(installDir)) {
        logLine(u"terminal cleanup kept its journal: no protected successor could be armed. The installed cohort is "
                u"unaffected.");
        return;
    }
    // The result can be dropped, since a journal that stays only leads to one more clean-up.
    if (!keepJournal) removeJournalFile(installDir);
    crashPoint("cleanup-journal-removed");
}

std::int32_t commitTransaction(std::u16string_view installDir, TransactionJournal& journal) {
    // Version 2 makes a replay go by the recorded phase instead of the conservative checks for
    // version 1.
    if (journal.version < 2) journal.version = 2;
    if (journal.phase != u"committed") {
        // Written before versions.json, so a crash around that write is known to be on the commit
        // side. A replay then writes the same desired versions again, after checking the driver
        // once more if acceptance is required.
        if (!setPhase(installDir, journal, u"commit-writing")) return kFailed;
        crashPoint("commit-writing-recorded");
        if (!writeVersionsJson(installDir, journal.desiredVersions)) return kFailed;
        crashPoint("commit-versions-written");
        crashPoint("commit-before-committed");
        // Recorded only after versions.json is written, which is why a replay that finds
        // "committed" goes straight to the clean-up.
        if (!setPhase(installDir, journal, u"committed")) return kFailed;
    }
    cleanupTransactionState(installDir, journal);
    return kConcluded;
}

// Goes on after a failed entry, so one stubborn file does not keep the others from being restored;
// the result is true only if every entry succeeded. `backupDir` holds the saved entries under
// their live names.
bool restoreAppEntries(std::u16string_view installDir, std::u16string_view backupDir, const SwapRecord& swap) {
    bool ok = true;
    for (auto it = swap.entries.rbegin(); it != swap.entries.rend(); ++it) {
        const std::u16string live = std::u16string(installDir) + u"\\" + it->name;
        const std::u16string saved = std::u16string(backupDir) + u"\\" + it->name;
        const bool haveSaved = pathExists(saved);
        if (it->hadOld && haveSaved) {
            // If the live entry cannot be cleared, the move is not tried and the saved copy stays
            // where it is for the next run.
            if (!clearTree(live) || !moveWithRetry(saved, live)) ok = false;
        } else if (it->hadOld) {
            // No saved copy but a live entry counts as restored, which lets a second rollback pass
            // over entries the first one finished.
            if (!pathExists(live)) {
                logLine(u"recovery lost app entry \"%s\" and its backup", it->name.c_str());
                ok = false;
            }
        } else if (!haveSaved) {
            if (!clearTree(live)) ok = false;
        } else {
            logLine(u"recovery found unexpected app backup \"%s\"; preserving it", saved.c_str());
            ok = false;
        }
    }
    return ok;
}

// The old driver is bound and accepted before any file swap is undone. Until then the files and
// backups stay as they are, so a restart, a missing user session or a failed check can end the run
// with kWaiting or kFailed and leave the rollback resumable.
std::int32_t rollbackTransaction(std::u16string_view installDir, TransactionJournal& journal) {
    if (journal.version < 2) journal.version = 2;
    const SwapRecord* rebind = findDriverRebindSwap(journal);
    if (rebind != nullptr && journal.phase != u"rollback-finalizing") {
        // Acceptance compares both version and date, so without them the rollback stops before it
        // changes the journal or the driver.
        if (!isDottedVersion(journal.originalActiveDriverVersion) || !isDriverVerDate(journal.originalActiveDriverDate)) {
            logLine(u"driver rollback lacks the original INF DriverVer");
            return kFailed;
        }
        expectOriginalIdentity(journal);
        const std::u16string rollbackState = rollbackStatePath(installDir);
        // Shared by probe and verification: 0 is accepted, 2 means no suitable user session yet,
        // and other values are a refusal.
        int accepted = 1;
        if (p::GetFileAttributesW(rollbackState.c_str()) == p::INVALID_FILE_ATTRIBUTES) {
            if (!setPhase(installDir, journal, u"rollback-restoring")) return kFailed;
            const std::u16string backup = swapBackupPath(installDir, journal, *findDriverRebindSwap(journal));
            // Without a backup the driver folder itself is taken as the old package, the same
            // reading undoWholeDirectory applies.
            const std::u16string package = pathExists(backup) ? backup : std::u16string(installDir) + u"\\driver";
            const DevnodeInstallResult bound = rebindDriverPackage(installDir, package, rollbackState, true);
            crashPoint("driver-rollback-bound");
            if (bound == 1 || bound == 2) {
                if (awaitRestart(installDir, journal, u"rollback-reboot-pending") != kWaiting) return kFailed;
                logLine(u"driver rollback is bound but requires reboot; old files and all backups remain journaled");
                return kWaiting;
            }
            if (bound != 0) {
                logLine(u"driver rollback could not bind/verify the old package");
                return kFailed;
            }
            accepted = runStandardUserDriverProbe(installDir);
        } else {
            accepted = runDevnodeVerify(installDir, journal.originalActiveDriverVersion, journal.originalActiveDriverDate,
                                        rollbackState);
        }
        if (accepted == 2) {
            logLine(u"driver rollback awaits a standard-user controller token");
            return kWaiting;
        }
        if (accepted != 0) {
            // The recorded phase stays on the rollback side, so the next recovery comes back here.
            // The write's result is ignored because the run fails either way.
            expectOriginalIdentity(journal);
            (void)setPhase(installDir, journal, u"rollback-restoring");
            logLine(u"old driver failed exact live acceptance; rollback remains fenced");
            return kFailed;
        }
    }
    // From this phase on a replay skips the driver step, because the undo below moves away the
    // backup that the bind would use.
    if (journal.phase != u"rollback-finalizing" && !setPhase(installDir, journal, u"rollback-finalizing")) return kFailed;

    bool anyFailed = false;
    // Last to first, so each undo meets the tree as its own swap left it.
    for (auto it = journal.swaps.rbegin(); it != journal.swaps.rend(); ++it) {
        const std::u16string backup = swapBackupPath(installDir, journal, *it);
        const bool undone = it->appEntries ? restoreAppEntries(installDir, backup, *it)
                                           : undoWholeDirectory(installDir, journal, *it);
        if (!undone) {
            logLine(u"transaction recovery: %s rollback INCOMPLETE", it->component.c_str());
            anyFailed = true;
            continue;
        }
        crashPoint("swap-undone");
        // Tried only after the swap is undone, and a failure does not fail the rollback. A replay
        // passes this way again, since swaps already undone report success.
        if (!it->stagedOemInf.empty() && !removeTransactionOemInf(it->stagedOemInf)) {
            logLine(u"rollback restored %s but could not retire the staged driver package \"%s\"; it is inert and the "
                    u"original driver remains bound",
                    it->component.c_str(), it->stagedOemInf.c_str());
        }
    }
    // The phase remains "rollback-finalizing" and versions.json is not rewritten, so the next run
    // retries the swaps before claiming the old versions.
    if (anyFailed) return kFailed;
    if (!writeVersionsJson(installDir, journal.originalVersions)) {
        logLine(u"transaction recovery could not restore original versions");
        return kFailed;
    }
    crashPoint("rollback-versions-written");
    if (!setPhase(installDir, journal, u"rolled-back")) return kFailed;
    cleanupTransactionState(installDir, journal);
    return kConcluded;
}

// Ends in a commit, a wait or a rollback. kConcluded can therefore also mean that the old version
// is back, and callers must look at journal.phase to tell which.
std::int32_t resumeForwardActivation(std::u16string_view installDir, TransactionJournal& journal) {
    int result = 1;
    if (p::GetFileAttributesW(activationStatePath(installDir).c_str()) == p::INVALID_FILE_ATTRIBUTES) {
        const DevnodeInstallResult bound = installCurrentDriverPackage(installDir);
        crashPoint("driver-bound");
        if (bound == 1 || bound == 2) return awaitRestart(installDir, journal, u"forward-reboot-pending");
        // A bind result other than 0, 1 or 2 becomes 1, which leads to the rollback below without
        // probing.
        result = bound == 0 ? runStandardUserDriverProbe(installDir) : 1;
    } else {
        result = runDevnodeVerify(installDir, journal.expectedActiveDriverVersion, journal.expectedActiveDriverDate,
                                  activationStatePath(installDir));
    }
    if (result == 0) return commitTransaction(installDir, journal);
    // The phase is left alone, so the next recovery resumes the activation; by then an existing
    // state file selects verification.
    if (result == 2) {
        logLine(u"forward driver acceptance awaits a standard-user token");
        return kWaiting;
    }
    logLine(u"forward driver activation failed; starting durable rollback");
    // Set before the phase write so that one journal write stores both the decision to turn back
    // and the identity to expect.
    expectOriginalIdentity(journal);
    if (!setPhase(installDir, journal, u"rollback-restoring")) return kFailed;
    return rollbackTransaction(installDir, journal);
}

// The lease is the caller's object: one already held is used as it is, and one acquired here
// remains with the caller after the return.
std::int32_t recoverTransaction(std::u16string_view installDir, MaintenanceLeaseHold& lease, bool& relaunchRequested,
                                bool& committedForward) {
    // Cleared before the first return, so both outputs are defined even when there is no journal.
    relaunchRequested = false;
    committedForward = false;
    if (p::GetFileAttributesW(otaJournalPath(installDir).c_str()) == p::INVALID_FILE_ATTRIBUTES) return kNothingToDo;
    TransactionJournal journal;
    if (!readTransactionJournal(installDir, journal)) {
        logLine(u"unreadable transaction journal may describe a partial install; entering durable maintenance fail-closed");
        if (lease.held || acquireMaintenanceLease(lease, installDir, LeaseMode::Apply, false, false)) {
            stopInstalledApp(installDir);
        }
        return kFailed;
    }
    // Copied before the steps that can fail, so the caller learns of the relaunch request with
    // kFailed and kWaiting too.
    relaunchRequested = journal.relaunchApp;
    const std::string phase = p::narrow(journal.phase);
    logLine(u"unfinished update transaction v%d found (phase %S, %zu intent(s))", journal.version, phase.c_str(),
            journal.swaps.size());
    // Lease first, then the stop, and both before any phase is acted on: files and driver are not
    // touched while the application may be running.
    if (!lease.held && !acquireMaintenanceLease(lease, installDir, LeaseMode::Apply, false, false)) return kFailed;
    if (!stopInstalledApp(installDir)) return kFailed;

    if (journal.version >= 2) {
        if (journal.phase == u"committed") {
            committedForward = true;
            return commitTransaction(installDir, journal);
        }
        if (journal.phase == u"rolled-back") {
            cleanupTransactionState(installDir, journal);
            return kConcluded;
        }
        if (journal.phase == u"commit-writing") {
            if (!journal.driverAcceptanceRequired) {
                committedForward = true;
                return commitTransaction(installDir, journal);
            }
            // An interrupted commit that needs driver acceptance goes back one step, so the driver
            // is checked again before versions.json is written.
            if (!setPhase(installDir, journal, u"forward-reboot-pending")) return kFailed;
        }
        if (journal.phase == u"forward-reboot-pending") {
            const std::int32_t result = resumeForwardActivation(installDir, journal);
            // A forward activation that turned back also returns kConcluded, but its journal then
            // says "rolled-back".
            committedForward = result == kConcluded && journal.phase == u"committed";
            return result;
        }
        if (journal.phase == u"rollback-restoring" || journal.phase == u"rollback-reboot-pending" ||
            journal.phase == u"rollback-finalizing") {
            return rollbackTransaction(installDir, journal);
        }
        // "applying" and any other unfinished phase.
        if (findDriverRebindSwap(journal) != nullptr) expectOriginalIdentity(journal);
        if (!setPhase(installDir, journal, u"rollback-restoring")) return kFailed;
        return rollbackTransaction(installDir, journal);
    }

    // Version 1: journals of earlier releases.
    nlohmann::json versions;
    // Needs both signs: with phase "versions-writing" and versions.json still holding the old
    // numbers, the comparison fails and the transaction is rolled back. An unreadable file counts
    // as inconclusive.
    const bool conclusive = readVersionsObject(installDir, versions) && versions == journal.desiredVersions &&
                            (journal.phase == u"versions-writing" || journal.phase == u"committed");
    if (conclusive && !journal.driverAcceptanceRequired) {
        // Replaces a recorded "committed" too, so commitTransaction does not take its shortcut and
        // writes versions.json and a version 2 journal.
        journal.phase = u"commit-writing";
        committedForward = true;
        return commitTransaction(installDir, journal);
    }
    const std::u16string install(installDir);
    if (conclusive && p::GetFileAttributesW(activationStatePath(installDir).c_str()) != p::INVALID_FILE_ATTRIBUTES) {
        // Both identities are read from the INF files, the new one from the driver folder and the
        // old one from driver.bak, because the activation may still turn back and the rollback
        // refuses to start without the old one.
        if (!readInfDriverVer(install + u"\\driver\\kova_audio.inf", journal.expectedActiveDriverDate,
                              journal.expectedActiveDriverVersion) ||
            !readInfDriverVer(install + u"\\driver.bak\\kova_audio.inf", journal.originalActiveDriverDate,
                              journal.originalActiveDriverVersion)) {
            return kFailed;
        }
        // Set before the phase write, so a crash afterwards is replayed through the version 2
        // branch.
        journal.version = 2;
        if (!setPhase(installDir, journal, u"forward-reboot-pending")) return kFailed;
        const std::int32_t result = resumeForwardActivation(installDir, journal);
        committedForward = result == kConcluded && journal.phase == u"committed";
        return result;
    }
    logLine(u"legacy transaction lacks conclusive live driver acceptance; rolling back conservatively");
    journal.version = 2;
    if (findDriverRebindSwap(journal) != nullptr) {
        // On failure the journal on disk is still the version 1 original, so a later run makes the
        // same decision afresh.
        if (!readInfDriverVer(install + u"\\driver.bak\\kova_audio.inf", journal.originalActiveDriverDate,
                              journal.originalActiveDriverVersion)) {
            return kFailed;
        }
        expectOriginalIdentity(journal);
    }
    if (!setPhase(installDir, journal, u"rollback-restoring")) return kFailed;
    return rollbackTransaction(installDir, journal);
}

}  // namespace kova::updater
