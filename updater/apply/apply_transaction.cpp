/*
 * Applies one planned update to an installation, or finishes one that was interrupted, and turns
 * the result into an exit code. A single Run object goes through its steps in a fixed order; they
 * share the plan, the journal, the maintenance lease, the staged archives and the relaunch guard
 * as members. Recovery is armed before the journal is written, and the journal is on disk before
 * programs are stopped or folders swapped, so an interrupted run leaves a record to replay.
 * Whatever an earlier run left is settled before a new plan is considered. The last step turns
 * result and durable phase into outcome record, relaunch and notice.
 */
#include "updater/apply/apply_transaction.h"

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/lease_takeover.h"
#include "kova/platform/security/crypto.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/driver/devnode_runs.h"
#include "updater/driver/driver_component.h"
#include "updater/driver/driver_identity.h"
#include "updater/driver/reboot_hints.h"
#include "updater/driver/schema_gate.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"
#include "updater/log/user_notices.h"
#include "updater/package/package_extract.h"
#include "updater/package/staged_package.h"
#include "updater/plan/update_plan.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/process/apply_lock.h"
#include "updater/process/maintenance_hold.h"
#include "updater/process/process_control.h"
#include "updater/process/relaunch.h"
#include "updater/recovery/file_swaps.h"
#include "updater/recovery/file_tree.h"
#include "updater/recovery/helper_copies.h"
#include "updater/recovery/recovery_names.h"
#include "updater/recovery/recovery_tasks.h"
#include "updater/recovery/update_broker.h"
#include "updater/release/release_checks.h"
#include "updater/release/release_versions.h"
#include "updater/rollback/sweeps.h"
#include "updater/rollback/transaction_end.h"
#include "updater/state/apply_outcome.h"
#include "updater/state/installed_versions.h"
#include "updater/state/journal_values.h"
#include "updater/state/protected_write.h"
#include "updater/state/transaction_journal.h"
#include "updater/trust/install_paths.h"
#include "updater/trust/install_trust.h"
#include "updater/trust/signature_gate.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// Held for the whole run; the process's end closes it.
p::HANDLE gApplyLock = nullptr;


// GetFileAttributesW reports on a link itself, so a directory link also counts as a directory. A
// path whose attributes cannot be read counts as none.
bool isDirectory(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Gives 32 lowercase hex digits for 16 random bytes: the byte 0xA7 becomes "a7", from 0xA7 >> 4 =
// 10 and 0xA7 & 15 = 7. When the generator fails, `id` keeps what it held, because it is cleared
// only afterwards.
bool newTransactionId(std::u16string& id) {
    p::BYTE bytes[16] = {};
    if (p::BCryptGenRandom(nullptr, bytes, sizeof bytes, p::BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    static const char16_t digits[] = u"0123456789abcdef";
    id.clear();
    for (p::BYTE b : bytes) {
        id.push_back(digits[b >> 4]);
        id.push_back(digits[b & 15]);
    }
    return true;
}

// This process is the update recovery copy of the installation, as its task and RunOnce value start it.
bool runsFromRecoveryCopyOf(const std::u16string& installDir) {
    // The copy is expected beside the installation, not inside it: for "C:\Apps\KOVA" the program
    // must run from "C:\Apps\" plus the recovery folder name. Without a name or a parent the
    // answer is no, and arming is left to earlierState().
    const std::u16string name = recoveryCopyFolderName(recoveryKindIndex(kRecoveryUpdate), installDir);
    const std::u16string parent = parentDirectory(installDir);
    if (name.empty() || parent.empty()) return false;
    const std::u16string expected = parent + u"\\" + name;
    const std::u16string running = parentDirectory(currentExecutablePath());
    return running.size() == expected.size() && equalsIgnoringCase(running, expected);
}

// While this file exists, legacyDriverCheck() verifies the recorded bind instead of installing the
// package again. It is deleted once the check passes, and the run does not go on while it remains.
std::u16string activationStatePath(const std::u16string& installDir) {
    return installDir + u"\\.kova-driver-activation-state";
}

// The phase the journal on disk holds now (another step may have moved it on), else `fallback`.
std::u16string durablePhase(const std::u16string& installDir, const std::u16string& fallback) {
    if (!pathExists(otaJournalPath(installDir))) return fallback;
    TransactionJournal onDisk;
    return readTransactionJournal(installDir, onDisk) ? onDisk.phase : fallback;
}

// A record is written over a file only: a folder left at its name would refuse every write,
// and the run would end with nothing said where the application looks. Called with the lock.
void clearFolderAtOutcome(const std::u16string& installDir) {
    const std::u16string path = applyOutcomePath(installDir);
    // A missing path or a plain file needs no work, since the record can be written there.
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES || (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0) return;
    if ((attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // RemoveDirectoryW takes away the link alone; the folder it points to keeps its contents.
        p::RemoveDirectoryW(path.c_str());
    } else {
        deleteTree(path);
    }
    logLine(pathExists(path) ? u"a folder at the outcome record's path \"%s\" could not be removed"
                             : u"a folder at the outcome record's path \"%s\" was removed",
            path.c_str());
}

// The names a refusal writes in an installation whose tree holds a link: each must be no link.
bool namesNoLink(const std::u16string& path) {
    // A name whose attributes cannot be read, such as one that does not exist yet, counts as no
    // link.
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes == p::INVALID_FILE_ATTRIBUTES || (attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// One run, used once. start(), earlierState(), legacyDriverCheck(), checksBeforeChange() and
// takeOver() return -1 to let the next step begin, and a value of 0 or more is the exit code that
// ends the run. finishRecovery(), abort() and applyAndEnd() give the final code themselves. A new
// step placed in go() has to keep to this, or its result will be taken for the wrong one of the
// two.
class Run {
public:
    Run(std::u16string_view operand, bool relocated, bool recovery)
        : operand_(operand), relocated_(relocated), recovery_(recovery) {}

    std::int32_t go();

private:
    std::int32_t start();
    std::int32_t planLostAfterHandOff(const std::string& handed);
    std::int32_t refuseUntrustedTree(const std::string& planBytes);
    void recordRefusal(const char* reason);
    std::int32_t earlierState();
    std::int32_t legacyDriverCheck();
    std::int32_t finishRecovery();
    std::int32_t checksBeforeChange();
    std::int32_t takeOver();
    std::int32_t abort();
    std::int32_t applyAndEnd();
    std::int32_t ending(std::int32_t result, bool rolledForward, bool replayed);

    // May be called repeatedly, since each closed stream is set to null. Only the streams are
    // closed: ending() still needs the archives' `file` handles to delete them.
    void closeStreams() {
        for (auto& archive : archives_) {
            if (archive->stream != nullptr) std::fclose(archive->stream);
            archive->stream = nullptr;
        }
    }
    bool rearm() { return armUpdateRecovery(installDir_); }
    std::vector<PlannedComponent> planned() const {
        std::vector<PlannedComponent> out;
        for (const PlanComponent& c : plan_.components) out.push_back({c.component, c.version});
        return out;
    }
    // recoverTransaction() may or may not have taken the lease, so exits after it test first.
    // Detaching is for ends that leave work to a later recovery: maintenance stays in force, where
    // releaseMaintenanceLease() would end it.
    void detachIfHeld() {
        if (lease_.held) detachMaintenanceLease(lease_);
    }

    // The plan's path, or in a recovery possibly the installation folder. It is stored as a string
    // of its own because the constructor gets only a view.
    std::u16string operand_;
    bool relocated_;
    bool recovery_;

    std::u16string installDir_;
    UpdatePlan plan_;
    // Stays open after the plan is read, so that ending() or finishRecovery() can delete the plan
    // through its handle. planFileRead_ says whether there is one to delete.
    privileged_input::File planFile_;
    bool planFileRead_ = false;
    TransactionJournal journal_;
    // Kept in step with plan_.components: archives_[i] is the package of component i, and
    // applyAndEnd() relies on that index.
    std::vector<std::unique_ptr<StagedArchive>> archives_;
    std::vector<PlanComponent> applied_;
    MaintenanceLeaseHold lease_;
    // While armed, a run that stops early still brings KOVA back. It is disarmed when a relocated
    // copy takes over and before the final steps decide on the relaunch themselves, so that the
    // two do not both start it.
    PreflightRelaunchGuard guard_;
    // Set by recoverTransaction() and read by finishRecovery(): the replayed transaction may ask
    // for a relaunch that the operand of this run knows nothing about.
    bool replayRelaunch_ = false;
    std::int32_t replayResult_ = kNothingToDo;
    // True only in a recovery that found no transaction to replay but did find a driver reboot
    // hint. It sends go() through legacyDriverCheck() and keeps the maintenance marker in place
    // until then.
    bool legacyPending_ = false;

    bool failure_ = false;
    bool deviceBusy_ = false;
    bool rebootPending_ = false;
    bool armed_ = false;
    bool markerStuck_ = false;
    bool armedFirst_ = false;
};

std::int32_t Run::go() {
    if (const std::int32_t refused = start(); refused >= 0) return refused;
    if (const std::int32_t refused = earlierState(); refused >= 0) return refused;
    // A recovery ends here and never reaches the steps that apply components. A new update goes on
    // only after earlierState() has settled what was there.
    if (recovery_) {
        if (legacyPending_) {
            if (const std::int32_t refused = legacyDriverCheck(); refused >= 0) return refused;
        }
        return finishRecovery();
    }
    if (const std::int32_t refused = checksBeforeChange(); refused >= 0) return refused;
    if (const std::int32_t refused = takeOver(); refused >= 0) return refused;
    return applyAndEnd();
}

// A: installation folder, log, relaunch guard, relocation, lock, first outcome, sweeps.
std::int32_t Run::start() {
    bool fromPlan = !recovery_;
    if (recovery_) {
        const std::u16string folder = trimTrailingSeparators(operand_);
        // The shell deletes the RunOnce value that started this run once it ends, however it
        // ends: a run of the recovery copy keeps a route before it does anything else.
        if (runsFromRecoveryCopyOf(folder)) armedFirst_ = armUpdateRecovery(folder);
        // An operand that opens as a directory is the installation itself and must pass
        // isTrustedInstallDir(). Anything else is read as a plan file, which then supplies the
        // folder and the relaunch and quiet flags, while its components are dropped below.
        const privileged_input::Directory opened =
            privileged_input::Directory::openAbsolute(folder, privileged_input::loadNativeApi());
        if (!opened.empty()) {
            if (!isTrustedInstallDir(folder)) {
                logLine(u"recovery installDir is not the registered trusted root");
                return 1;
            }
            installDir_ = folder;
        } else {
            fromPlan = true;
        }
    }
    std::string planBytes;
    if (fromPlan) {
        // What the relocating run read, for telling why this copy could not go on.
        const std::string handed = relocated_ ? takeHandedPlan(parentDirectory(currentExecutablePath())) : std::string();
        // Only a run that is not relocated asks for the raw bytes. It passes them to
        // selfRelocate(), or uses them in refuseUntrustedTree() to find the folder the unusable
        // plan meant. A relocated copy has `handed` for that purpose.
        if (!readPlanFile(operand_, plan_, planFile_, relocated_ ? nullptr : &planBytes)) {
            if (relocated_) return planLostAfterHandOff(handed);
            return recovery_ ? 1 : refuseUntrustedTree(planBytes);
        }
        planFileRead_ = true;
        installDir_ = trimTrailingSeparators(plan_.installDir);
        if (recovery_) plan_.components.clear();
    }
    if (!isDirectory(installDir_)) {
        logLine(u"installDir does not exist: \"%s\"", installDir_.c_str());
        return 1;
    }
    openInstallLog(installDir_);
    logLine(u"%s: installDir=\"%s\" relaunchApp=%d components=%zu", recovery_ ? u"recovery" : u"plan",
            installDir_.c_str(), plan_.relaunchApp ? 1 : 0, plan_.components.size());
    // From here on an early return brings KOVA back, unless the plan is quiet. That covers a
    // failed relocation, a busy lock and the refusals of later steps.
    guard_.installDir = installDir_;
    guard_.armed = !plan_.quiet;

    // Nothing is swapped while this program runs from inside the installation.
    if (!relocated_ && isPathInsideDirectory(currentExecutablePath(), installDir_)) {
        // The copy opens the plan itself, whenever it gets to run: let go of it first.
        planFile_.close();
        planFileRead_ = false;
        stopPoint("relocate-plan-released");
        const char* refusal = "relocation-failed";
        // The apply lock is not taken yet, so the copy does not find it held by this process.
        // Returning 0 means that the copy has taken over, not that the update was applied; the
        // guard is disarmed because the copy arms its own.
        if (selfRelocate(operand_, installDir_, recovery_, planBytes, &refusal, [] { stopPoint("relocate-copy-staged"); })) {
            guard_.armed = false;
            stopPoint("relocate-handed-off");
            return 0;
        }
        logLine(u"self-relocation failed; refusing to mutate the live install");
        if (!recovery_) recordRefusal(refusal);
        return 1;
    }
    gApplyLock = acquireApplyLock(installDir_);
    if (gApplyLock == nullptr) {
        if (relocated_ && !recovery_) {
            // The user quit KOVA for this update after "handed off": the record tells why none came.
            logLine(u"relocated run found another updater holding the apply lock; the update was not attempted");
            // This write happens without the lock, so a record that already names a transaction is
            // left as it is.
            if (!outcomeNamesATransaction(installDir_)) writeNotAttemptedOutcome(installDir_, planned(), "apply-lock-busy");
        }
        return 1;
    }
    clearFolderAtOutcome(installDir_);
    // Written before any work, so a run killed during the checks leaves a record that is true.
    // takeOver() replaces or deletes it just before the first swap, when "not attempted" would
    // stop being true.
    if (!recovery_) writeNotAttemptedOutcome(installDir_, planned());
    sweepStaleArtifacts(installDir_);
    crashPoint("start-swept");
    return -1;
}

// A relocated copy that cannot read the plan it was handed tells it where the user and the
// application look, from what the relocating run read: nothing of the update was attempted.
std::int32_t Run::planLostAfterHandOff(const std::string& handed) {
    UpdatePlan plan;
    // The handed bytes are the only source for the installation folder here. Without them, or when
    // they do not parse, there is no place to log or record anything, and the run just ends with
    // 1.
    if (handed.empty() || !parsePlan(handed, plan)) return 1;
    installDir_ = trimTrailingSeparators(plan.installDir);
    if (!isDirectory(installDir_)) return 1;
    openInstallLog(installDir_);
    logLine(u"relocated run could not read its plan \"%s\"; the update was not attempted", operand_.c_str());
    plan_ = plan;
    if (recovery_) plan_.components.clear();
    guard_.installDir = installDir_;
    guard_.armed = !plan_.quiet;
    gApplyLock = acquireApplyLock(installDir_);
    if (gApplyLock != nullptr && !recovery_) {
        clearFolderAtOutcome(installDir_);
        writeNotAttemptedOutcome(installDir_, planned(), "plan-unreadable");
    }
    return 1;
}

// Refused before anything was attempted and before the lock: the record says why, unless
// another run holds the installation's lock.
void Run::recordRefusal(const char* reason) {
    if (gApplyLock == nullptr) gApplyLock = acquireApplyLock(installDir_);
    if (gApplyLock == nullptr) return;
    clearFolderAtOutcome(installDir_);
    writeNotAttemptedOutcome(installDir_, planned(), reason);
}

// The plan names the installation, but its tree holds a link or another entry the helper does
// not trust: nothing there is changed, and the user, the application and the installation log
// are told, through names that are no links only; KOVA, which quit for the update, runs again.
std::int32_t Run::refuseUntrustedTree(const std::string& planBytes) {
    UpdatePlan plan;
    bool untrusted = false;
    // Goes on only when parsing fails and reports the tree as the cause. If the bytes parse, the
    // plan could not be read for some other reason, and telling the user about links would be
    // wrong.
    if (planBytes.empty() || parsePlan(planBytes, plan, &untrusted) || !untrusted) return 1;
    const std::u16string folder = trimTrailingSeparators(plan.installDir);
    std::u16string canonical;
    // Links are tolerated inside the tree, not on the way to it. The folder must be an install
    // location whose canonical path equals the given one apart from case, so the log and record
    // land in the folder that was named.
    if (!isInstallLocation(folder) || !privileged_input::canonicalDirectoryPath(folder, canonical) ||
        !equalsIgnoringCase(canonical, folder)) {
        return 1;
    }
    installDir_ = folder;
    plan_ = plan;
    openInstallLogOfRefusedTree(installDir_);
    logLine(u"the installation \"%s\" holds a link or an entry the helper does not trust; the update was not attempted",
            installDir_.c_str());
    const std::u16string outcome = applyOutcomePath(installDir_);
    // These are the names recordRefusal() writes through: the lock, the record and the record's
    // temporary file. If one of them is a link, no record is made, but the log line and the
    // relaunch guard still apply.
    if (namesNoLink(applyLockPath(installDir_)) && namesNoLink(outcome) && namesNoLink(protectedTempPath(outcome))) {
        recordRefusal("install-tree-untrusted");
    }
    guard_.installDir = installDir_;
    guard_.armed = !plan_.quiet;
    return 1;
}

// B: an earlier journal, leftover backups and the maintenance marker.
std::int32_t Run::earlierState() {
    if (recovery_ || pathExists(otaJournalPath(installDir_))) {
        // A new update can refuse at this point because it has changed nothing. A recovery goes on
        // even when unarmed, since stopping would leave the unfinished transaction as it is.
        // armedFirst_ spares arming a second time when start() has already done it.
        if (!armedFirst_ && !rearm()) {
            if (!recovery_) {
                logLine(u"OTA recovery refused to touch existing state without first arming a protected crash successor");
                return 2;
            }
            logLine(u"WARNING: no protected crash successor could be armed; recovering anyway, the journal remains the "
                    u"replay authority");
        }
    }
    bool committedForward = false;
    // The replay may take the lease and leave it in lease_, which is why later steps test
    // lease_.held before acquiring. kNothingToDo and kConcluded let the run continue; kWaiting and
    // kFailed end it with 2, the lease detached and recovery armed again, because a new
    // transaction must not start on top of an open one.
    replayResult_ = recoverTransaction(installDir_, lease_, replayRelaunch_, committedForward);
    if (replayResult_ == kWaiting || replayResult_ == kFailed) {
        logLine(replayResult_ == kWaiting ? u"transaction recovery remains safely pending"
                                          : u"unfinished transaction recovery failed; no new update will be attempted");
        detachIfHeld();
        if (!rearm()) {
            logLine(u"WARNING: protected transaction recovery could not be re-registered; maintenance remains active");
        }
        return 2;
    }
    // Comes after the replay, which may still have needed the backups to restore from.
    if (!sweepOrphanBackups(installDir_)) {
        detachIfHeld();
        return 2;
    }
    legacyPending_ = recovery_ && replayResult_ == kNothingToDo && pathExists(driverRebootHintPath(installDir_));

    const std::u16string markerPath = maintenanceMarkerPath(installDir_);
    if (!lease_.held && pathExists(markerPath)) {
        MaintenanceLease marker;
        const bool read = readMaintenanceMarker(installDir_, marker);
        // The value 1 means that the owning process is gone. An invalid marker is given 2, so it
        // cannot pass for an abandoned one in the tests below.
        const int owner = marker.valid ? markerOwnerState(marker) : 2;
        LeaseMode mode = LeaseMode::Unknown;
        // Tested first on purpose: a readable marker with a dead owner is cleared whoever wrote
        // it, and the mode only chooses the word in the log. Further down, an installer's marker
        // would be refused. For example, an installer marker with owner 1 is cleared here, while
        // the same marker with a living owner ends the run with 2.
        if (read && marker.present && marker.valid && owner == 1) {
            const bool known = readLeaseMode(markerPath, mode);
            logLine(u"an earlier %s left a maintenance marker (pid %lu is gone); clearing it and continuing",
                    !known ? u"update" : (mode == LeaseMode::Installer ? u"installer" : u"apply"),
                    static_cast<unsigned long>(marker.ownerPid));
        } else if (!readLeaseMode(markerPath, mode)) {
            // What a writer killed mid-write left is replaced once; one a writer has open stays.
            if (clearStuckMaintenanceMarker(markerPath)) return -1;
            logLine(u"malformed maintenance marker is preserved; refusing OTA");
            logKeptMalformedMarker(markerPath);
            return 2;
        } else if (mode == LeaseMode::Installer) {
            logLine(u"another installer maintenance lease is active (pid %lu); refusing OTA",
                    static_cast<unsigned long>(marker.ownerPid));
            return 2;
        } else if (owner != 1 && !leaseHeldByOwnOriginal(marker)) {
            // A store setup writes the same mode word: who holds the marker decides.
            logLine(u"maintenance marker is held by a live apply owner (pid %lu); refusing OTA",
                    static_cast<unsigned long>(marker.ownerPid));
            return 2;
        }
        // The driver still has to be checked under maintenance, so the marker stays and
        // legacyDriverCheck() takes the lease. Otherwise the marker must go before the run can
        // take a lease of its own.
        if (legacyPending_) {
            logLine(u"legacy post-reboot driver verification pending; preserving engine maintenance marker");
        } else if (!resumeMaintenance(installDir_, LeaseMode::Apply)) {
            logLine(u"stale OTA maintenance marker could not be cleared");
            if (recovery_) rearm();
            return 2;
        }
    }
    return -1;
}

// C1: a driver bound before a restart by an earlier release is verified now.
std::int32_t Run::legacyDriverCheck() {
    if (!lease_.held && !acquireMaintenanceLease(lease_, installDir_, LeaseMode::Apply, true, false)) return 2;
    // Shared by the failures after the lease is taken: maintenance stays in force, recovery is
    // armed for another try, and the run ends with 2.
    const auto keepAndRearm = [this] {
        detachMaintenanceLease(lease_);
        rearm();
        return 2;
    };
    if (!stopInstalledApp(installDir_)) return keepAndRearm();
    bool passed = false;
    std::u16string date, version;
    if (readInfDriverVer(installDir_ + u"\\driver\\kova_audio.inf", date, version)) {
        nlohmann::json installed;
        std::u16string channel;
        const auto text = [&installed](const char* key) {
            const auto it = installed.find(key);
            return it != installed.end() && it->is_string() ? p::widen(it->get<std::string>()) : std::u16string();
        };
        // App and engine must have the same version, and the recorded driver version must match
        // the INF. With app 2.1, engine 2.1 and driver 1.4, the INF has to say 1.4; an engine at
        // 2.0 is refused. Each contains() must stay ahead of its operator[], which on this
        // non-const object would add a missing key as null.
        const bool coherent = readInstalledVersions(installDir_, installed, channel) && installed.is_object() &&
                              installed.contains("app") && installed["app"].is_string() && installed.contains("engine") &&
                              installed["engine"].is_string() && installed.contains("driver") &&
                              installed["driver"].is_string() && compareVersions(text("app"), text("engine")) == 0 &&
                              compareVersions(text("driver"), version) == 0;
        if (!coherent) {
            logLine(u"legacy post-reboot recovery refused an incoherent app/engine/driver installed record");
        } else if (pathExists(activationStatePath(installDir_))) {
            logLine(u"legacy post-reboot recovery found protected activation state; verifying the recorded bind");
            passed = runDevnodeVerify(installDir_, version, date, activationStatePath(installDir_)) == 0;
        } else {
            passed = installCurrentDriverPackage(installDir_) == 0 && runStandardUserDriverProbe(installDir_) == 0;
        }
    }
    if (!passed) {
        logLine(u"legacy post-reboot activation did not pass exact repair + standard-user probe");
        return keepAndRearm();
    }
    const std::u16string state = activationStatePath(installDir_);
    (void)p::DeleteFileW(state.c_str());  // judged by whether it remains
    if (pathExists(state)) {
        logLine(u"legacy post-reboot activation passed but protected state cleanup failed; maintenance retained");
        return keepAndRearm();
    }
    return -1;
}

// C2: a recovery-only run ends.
std::int32_t Run::finishRecovery() {
    // The order matters: hints first, then the lease, then the tasks. Recovery is unscheduled only
    // after both others have succeeded, and a failure in either arms it again, so a half-finished
    // cleanup gets another run.
    if (!removeDriverRebootHints(installDir_)) {
        detachIfHeld();
        rearm();
        return 2;
    }
    if (lease_.held && !releaseMaintenanceLease(lease_)) {
        logLine(u"recovery completed but maintenance could not be released");
        rearm();
        return 2;
    }
    clearRecoveryTasks(installDir_, kRecoveryUpdate);
    if (planFileRead_) privileged_input::deleteByHandle(planFile_);
    guard_.armed = false;
    // Either the replayed journal or the plan can ask for the relaunch. A relaunch that fails does
    // not change the exit code, since the recovery itself is complete.
    if ((replayRelaunch_ || plan_.relaunchApp) && pathExists(installedAppPath(installDir_))) {
        relaunchApp(installedAppPath(installDir_), installDir_);
    }
    logLine(u"recovery-only invocation completed");
    return 0;
}

// D: release checks, the journal's identity and versions, the staged archives.
std::int32_t Run::checksBeforeChange() {
    if (!runReleaseChecks(installDir_, plan_)) return 1;
    if (!newTransactionId(journal_.transactionId)) {
        logLine(u"apply refused: could not allocate a transaction-owned backup identity");
        return 2;
    }
    nlohmann::json installed;
    std::u16string channel;
    if (!readInstalledVersions(installDir_, installed, channel) || !installed.is_object()) return 1;
    // Both version sets start from the installed record, and the plan then overwrites the
    // components it names. With app 2.1, engine 2.1 and driver 1.4 installed and a plan for app
    // 2.2 alone, the desired set is 2.2, 2.1, 1.4 and the original set stays as it was.
    journal_.originalVersions = installed;
    journal_.desiredVersions = installed;
    journal_.relaunchApp = plan_.relaunchApp;
    for (const PlanComponent& c : plan_.components) journal_.desiredVersions[p::narrow(c.component)] = p::narrow(c.version);
    if (!journal_.desiredVersions.contains("channel")) journal_.desiredVersions["channel"] = p::narrow(channel);
    for (const PlanComponent& c : plan_.components) {
        // Added to the list before it is verified, so closeStreams() also reaches the archive that
        // fails. The streams stay open on success, because applyAndEnd() extracts from them.
        archives_.push_back(std::make_unique<StagedArchive>());
        if (!verifyStagedPackage(c, *archives_.back())) {
            closeStreams();
            return 1;
        }
    }
    return -1;
}

// E: recovery armed, the first journal, the lease, the programs stopped, the outcome retired.
std::int32_t Run::takeOver() {
    // Each step here covers the next. A crash after the journal is written finds recovery armed,
    // and the programs are stopped only under the lease and with a journal on disk. Until the
    // journal exists a failure simply returns; after that it has to go through abort(), which
    // settles the journal as well.
    if (!rearm()) {
        logLine(u"apply refused: protected crash recovery could not be armed");
        closeStreams();
        return 2;
    }
    if (!writeOtaJournal(installDir_, journal_)) {
        closeStreams();
        return 2;
    }
    crashPoint("apply-journal-created");
    stopPoint("apply-journal-created");
    if (!lease_.held && !acquireMaintenanceLease(lease_, installDir_, LeaseMode::Apply, false, false)) return abort();
    crashPoint("apply-lease-taken");
    if (!stopInstalledApp(installDir_)) return abort();
    crashPoint("apply-programs-stopped");
    // The record now names the transaction and says it has not succeeded, which holds if the run
    // is killed during the swaps. If it cannot be written, the old "not attempted" record has to
    // go instead; one that is already missing is fine, any other error aborts.
    if (!writeApplyOutcome(installDir_, journal_, planned(), false, false, false)) {
        const std::u16string outcome = applyOutcomePath(installDir_);
        if (!p::DeleteFileW(outcome.c_str())) {
            // Read before any other call, which could overwrite the thread's last error.
            const p::DWORD error = p::GetLastError();
            if (error != p::ERROR_FILE_NOT_FOUND) {
                logLine(u"apply refused: the not-attempted outcome record could not be retired (error 0x%08lX)",
                        static_cast<unsigned long>(error));
                return abort();
            }
        }
    }
    return -1;
}

// Ends a run whose journal is on disk but which has swapped nothing. Without the lease no program
// was stopped either, so removing the journal is enough. With it, the regular rollback runs and
// the lease is released on success, or detached with recovery armed on failure. The result is 2 on
// each path, and guard_ is left as it was, so KOVA comes back unless the plan is quiet.
std::int32_t Run::abort() {
    logLine(u"apply aborted before the first swap");
    closeStreams();
    journal_.phase = u"rollback-restoring";
    if (!lease_.held) {
        removeJournalFile(installDir_);
        return 2;
    }
    if (writeOtaJournal(installDir_, journal_) && rollbackTransaction(installDir_, journal_) == kConcluded) {
        // Refused before anything was attempted: the record says so again, not "failed".
        writeNotAttemptedOutcome(installDir_, planned());
        (void)releaseMaintenanceLease(lease_);
        return 2;
    }
    detachMaintenanceLease(lease_);
    rearm();
    return 2;
}

// F and G: the components in plan order, then acceptance and commit, or the rollback.
std::int32_t Run::applyAndEnd() {
    // Filled by applyDriverComponent() and needed again by acceptDriverTransaction() after the
    // loop, so it has to outlive the driver's turn.
    DriverComponentRun driverRun;
    for (std::size_t i = 0; i < plan_.components.size() && !failure_; ++i) {
        const PlanComponent& c = plan_.components[i];
        const char16_t* name = c.component.c_str();
        const std::u16string target = componentTargetPath(installDir_, c.component);
        // Each package is unpacked beside its target, as in "engine.new" next to "engine", and has
        // to pass the signature and schema gates there. The live folder is untouched until the
        // swap below, so a failed gate only costs the staging folder; components swapped earlier
        // are undone by the rollback.
        const std::u16string staging = target + u".new";
        logLine(u"applying %s %s -> \"%s\"", name, c.version.c_str(), target.c_str());
        StagedArchive& archive = *archives_[i];
        const bool extracted = extractPackage(archive.stream, c.zip, staging);
        if (archive.stream != nullptr) std::fclose(archive.stream);
        // Null marks the stream as closed; otherwise closeStreams() would close it a second time.
        archive.stream = nullptr;
        if (!extracted) {
            logLine(u"component %s failed: extraction", name);
            failure_ = true;
            break;
        }
        if (!signatureGate(staging)) {
            deleteTree(staging);
            logLine(u"component %s failed: signature gate (install untouched)", name);
            failure_ = true;
            break;
        }
        if (!checkPackageSchema(c.component, staging, c.version)) {
            deleteTree(staging);
            logLine(u"component %s failed: package schema gate", name);
            failure_ = true;
            break;
        }
        // App and engine have swap routines of their own, and any other name takes the driver
        // route. The journal is passed along so that each swap can be undone from it.
        bool ok = false;
        if (c.component == u"app") {
            ok = swapAppComponent(installDir_, journal_);
        } else if (c.component == u"engine") {
            ok = swapWholeDirectory(installDir_, journal_, c.component);
        } else {
            ok = applyDriverComponent(installDir_, journal_, driverRun);
            deviceBusy_ = driverRun.deferredBusy;
            // Said before the rollback: a kill from here on leaves "deferred", which stays true.
            if (deviceBusy_) writeApplyOutcome(installDir_, journal_, planned(), false, false, true);
        }
        if (!ok) {
            failure_ = true;
            break;
        }
        logLine(u"component %s %s applied", name, c.version.c_str());
        applied_.push_back(c);
    }

    closeStreams();
    std::int32_t result = kNothingToDo;
    // Acceptance waits until every component is in place, and a failed acceptance counts like a
    // failed swap. A plan without components commits nothing and leaves the result at
    // kNothingToDo.
    if (!failure_ && !applied_.empty()) {
        if (journal_.driverAcceptanceRequired && !acceptDriverTransaction(installDir_, journal_, driverRun)) failure_ = true;
        if (!failure_) result = commitTransaction(installDir_, journal_);
    }
    if (failure_) {
        // A rollback brings back the driver that was active before, so that is the one to expect
        // from now on. This must precede the journal write below, or a replay after a crash would
        // look for the new driver.
        if (journal_.driverAcceptanceRequired) {
            journal_.expectedActiveDriverVersion = journal_.originalActiveDriverVersion;
            journal_.expectedActiveDriverDate = journal_.originalActiveDriverDate;
        }
        // The phase reaches the disk before any file is restored, so an interrupted rollback is
        // resumed as one. If that write fails, nothing is restored here and the result is kFailed,
        // which leads to the replay below.
        journal_.phase = u"rollback-restoring";
        result = writeOtaJournal(installDir_, journal_) ? rollbackTransaction(installDir_, journal_) : kFailed;
    }
    bool rolledForward = false;
    bool replayed = false;
    // One more attempt in the same run, this time from the journal on disk instead of the copy in
    // memory. The replay may finish the update forward rather than undo it, and then the earlier
    // failure no longer counts.
    if (result == kFailed && pathExists(otaJournalPath(installDir_))) {
        bool relaunch = false;
        replayed = true;
        result = recoverTransaction(installDir_, lease_, relaunch, rolledForward);
        if (result == kConcluded && rolledForward) failure_ = false;
    }
    return ending(result, rolledForward, replayed);
}

// H: archives and plan, the outcome record, the lease, the relaunch, the exit and the notice.
std::int32_t Run::ending(std::int32_t result, bool rolledForward, bool replayed) {
    const std::u16string phase = durablePhase(installDir_, journal_.phase);
    // After a replay journal_ is out of date, so its phase is not consulted: rolledForward alone
    // means committed, and any other concluded replay means rolled back. Without a replay the
    // phase in memory decides. For example, kConcluded with replayed true and rolledForward false
    // gives committed false and rolledBack true.
    const bool committed = rolledForward || (!replayed && result == kConcluded && journal_.phase == u"committed");
    const bool rolledBack = !committed && result == kConcluded &&
                            (replayed || journal_.phase == u"rolled-back" || phase == u"rolled-back");
    const bool pending = result == kWaiting || result == kFailed;
    rebootPending_ = result == kWaiting && phase == u"forward-reboot-pending";
    if (pending) {
        armed_ = rearm();
        if (!armed_) logLine(u"WARNING: protected recovery could not be registered; maintenance and journal remain active");
    }

    // Packages and plan go once the result is settled or the update only waits for a restart. In
    // other cases they stay on disk.
    if (committed || rebootPending_ || rolledBack) {
        for (const auto& archive : archives_) privileged_input::deleteByHandle(archive->file);
        if (planFileRead_) privileged_input::deleteByHandle(planFile_);
    }
    bool terminal = false;
    if (committed) {
        failure_ = false;
        logLine(u"all %zu component(s) accepted and committed", applied_.size());
        writeApplyOutcome(installDir_, journal_, planned(), true, rebootPending_, deviceBusy_);
        registerBroker(installDir_);
        terminal = true;
    } else if (rolledBack) {
        logLine(u"transaction rolled back completely");
        writeApplyOutcome(installDir_, journal_, planned(), false, rebootPending_, deviceBusy_);
        terminal = true;
    } else {
        writeApplyOutcome(installDir_, journal_, planned(), false, rebootPending_, deviceBusy_);
        // Even when the result is not concluded, a journal already at one of these two phases has
        // its decision made, and only cleanup is left. Such a run counts as ended for the relaunch
        // and the exit code.
        terminal = phase == u"committed" || phase == u"rolled-back";
    }
    // KOVA stays closed while a recovery still has to decide between the old files and the new
    // ones.
    bool relaunchAllowed = terminal || !pending;

    bool notArmedEnd = false;
    if (lease_.held && !pending) {
        // A marker that cannot be released would block the application, so the relaunch is called
        // off and a recovery is armed to clear it. If arming fails too, notArmedEnd skips the
        // relaunch part altogether and leads to the repair notice.
        if (!releaseMaintenanceLease(lease_)) {
            failure_ = true;
            relaunchAllowed = false;
            logLine(u"maintenance lease could not be released; relaunch blocked");
            detachMaintenanceLease(lease_);
            markerStuck_ = true;
            armed_ = rearm();
            if (!armed_) {
                logLine(u"WARNING: marker-release recovery could not be registered");
                guard_.armed = false;
                notArmedEnd = true;
            }
        } else if (pathExists(otaJournalPath(installDir_))) {
            // A journal the cleanup had to keep keeps what is armed to finish it.
            logLine(u"the transaction journal remains; its recovery stays armed");
            terminal = true;
        } else {
            // Recovery is unscheduled only when the lease is released and no journal is left, as
            // nothing remains for it to do.
            clearRecoveryTasks(installDir_, kRecoveryUpdate);
            terminal = true;
        }
    } else if (lease_.held) {
        const std::string text = p::narrow(phase);
        detachMaintenanceLease(lease_);
        logLine(u"maintenance retained with durable phase %S", text.c_str());
    } else if (!pending) {
        clearRecoveryTasks(installDir_, kRecoveryUpdate);
        terminal = true;
    }

    if (!notArmedEnd) {
        guard_.armed = false;
        // The plan's wish counts, but a failed update also brings KOVA back because the user had
        // it open, unless the plan is quiet. With relaunchApp false, failure_ true and quiet false
        // it is started; with quiet true it is not.
        if (relaunchAllowed && (plan_.relaunchApp || (failure_ && !plan_.quiet))) {
            const std::u16string app = installedAppPath(installDir_);
            if (!pathExists(app)) {
                logLine(u"relaunch skipped: \"%s\" not found", app.c_str());
            } else if (relaunchApp(app, installDir_)) {
                logLine(u"relaunched \"%s\" de-elevated", app.c_str());
            } else {
                logLine(u"de-elevated relaunch failed for \"%s\" after %d attempts", app.c_str(), kRelaunchRounds);
            }
        }
        // The ordinary end: 0 after a commit, 2 after a rollback. Below this line are only runs
        // with recovery pending or a marker that could not be released.
        if (!pending && !markerStuck_) return failure_ ? 2 : 0;
    }

    const int terminalExit = terminal && !failure_ ? 0 : 2;
    // Both ways of getting here have called rearm(), so a false armed_ means that the call failed.
    // It is tested first because the later messages promise a recovery or a finish that nothing is
    // scheduled to carry out.
    if (!armed_) {
        logLine(u"update record kept, but its recovery could not be scheduled");
        notifyUser(kNoticeUpdateUnfinishedRepair);
        return terminalExit;
    }
    if (rebootPending_) {
        logLine(u"driver update staged for the next boot; the previous cohort is kept until the new driver passes its "
                u"checks");
        notifyUser(kNoticeRestartToFinish);
        return terminalExit;
    }
    // The decision is on disk and only leftovers remain. The user hears of it only after a
    // rollback, since an installed update needs nothing from them.
    if (terminal) {
        const bool back = rolledBack || phase == u"rolled-back";
        logLine(u"%s; some working files could not be removed yet and will be cleared at the next update",
                back ? u"update rolled back" : u"update installed");
        if (back) notifyUser(kNoticeNotUpdated);
        return failure_ ? 2 : 0;
    }
    if (markerStuck_) {
        logLine(u"update finished, but the maintenance marker could not be cleared; it clears at the next logon");
        return 2;
    }
    logLine(u"update did not complete; recovery is scheduled for the next logon");
    notifyUser(kNoticeUpdateUnfinishedRecovery);
    return 2;
}

}  // namespace

// `operand` is a plan file or, with `recovery`, possibly the installation folder. `relocated`
// marks a process that is already the copy, which keeps start() from relocating again. The apply
// lock is not released on return; it lasts until the process ends.
std::int32_t runApplyTransaction(std::u16string_view operand, bool relocated, bool recovery) {
    handlerSeam();
    Run run(operand, relocated, recovery);
    return run.go();
}

}  // namespace kova::updater
