/*
 * Replaces the live driver folder with the staged one, publishes and binds the new package, and
 * later decides whether the transaction may commit. The journal carries the state between the
 * steps: the old and new DriverVer pairs are set before the folder swap, the published name is
 * written after staging, and the rebind intent is written before the device-node helper first
 * runs. acceptDriverTransaction then reads that journal together with the DriverComponentRun that
 * applyDriverComponent filled, so both calls need the same two objects.
 */
#include "updater/driver/driver_component.h"

#include "devnode/package/inf_identity.h"
#include "kova/platform/clock.h"
#include "updater/driver/devnode_runs.h"
#include "updater/driver/driver_identity.h"
#include "updater/driver/driver_store_steps.h"
#include "updater/recovery/file_swaps.h"
#include "updater/recovery/file_tree.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

// Searches from the back, so the record appended last wins if there are several for the driver.
// The pointer leads into journal.swaps, so it stays usable only while that container keeps the
// element in place.
SwapRecord* findDriverSwap(TransactionJournal& journal) {
    for (auto it = journal.swaps.rbegin(); it != journal.swaps.rend(); ++it) {
        if (it->component == u"driver") return &*it;
    }
    return nullptr;
}

bool applyDriverComponent(std::u16string_view installDir, TransactionJournal& journal, DriverComponentRun& run) {
    run = DriverComponentRun{};
    const std::u16string target = componentTargetPath(installDir, u"driver");
    if (!isPlainDirectory(target)) {
        logLine(u"driver update refused: no old package exists for crash-safe rebind rollback");
        return false;
    }
    std::u16string originalDate, originalVersion, expectedDate, expectedVersion;
    const bool read = readInfDriverVer(target + u"\\kova_audio.inf", originalDate, originalVersion) &&
                      readInfDriverVer(target + u".new\\kova_audio.inf", expectedDate, expectedVersion);
    if (!read || (originalVersion == expectedVersion && originalDate == expectedDate)) {
        logLine(u"driver update refused: exact old/new INF DriverVer values are missing or unchanged");
        return false;
    }
    // What the device-node helper's removal would refuse is never bound. The INF is released
    // again before the folders are swapped.
    if (!devnode::isKovaPackageFile(privileged_input::File::openAbsolute(
            target + u".new\\kova_audio.inf", kInfReadLimit, privileged_input::kReadAccess,
            privileged_input::loadNativeApi()))) {
        logLine(u"driver update refused: the new INF is not the KOVA driver package (provider, class or catalogue)");
        return false;
    }
    journal.originalActiveDriverDate = originalDate;
    journal.originalActiveDriverVersion = originalVersion;
    journal.expectedActiveDriverDate = expectedDate;
    journal.expectedActiveDriverVersion = expectedVersion;

    if (!swapWholeDirectory(installDir, journal, u"driver")) return false;
    SwapRecord* swap = findDriverSwap(journal);
    if (swap == nullptr) return false;

    // An empty name here is not a failure. The store already held the package or did not take it,
    // so there is nothing for a rollback to remove, and the bind goes ahead from the folder.
    std::u16string published;
    stageDriverPackage(target + u"\\kova_audio.inf", published);
    if (!published.empty()) {
        swap->stagedOemInf = published;
        // A published package whose name did not reach the journal would be unknown to recovery,
        // so it is removed here at once.
        if (!writeOtaJournal(installDir, journal)) {
            removeTransactionOemInf(published);
            return false;
        }
    }

    // From here on recovery knows the device may be bound to the new package.
    swap->driverRebind = true;
    // Written in the same journal update as driverRebind; this flag later makes
    // acceptDriverTransaction demand a completed bind and a passed probe.
    journal.driverAcceptanceRequired = true;
    if (!writeOtaJournal(installDir, journal)) return false;

    DevnodeInstallResult result = installCurrentDriverPackage(installDir);
    crashPoint("driver-bound");
    // `runs` counts the installs already done. If all answer 4, the first is followed by a wait of
    // 10000 ms, the second by 20000 ms, and the third ends the loop with 4 still in `result` for
    // the switch. kDriverBusyWaitsMs therefore needs at least kDriverBusyRuns - 1 entries.
    for (int runs = 1; result == 4 && runs < kDriverBusyRuns; ++runs) {
        const unsigned wait = kDriverBusyWaitsMs[runs - 1];
        logLine(u"component driver: device busy on attempt %d of %d; waiting %lu ms for audio clients to release the "
                u"quiesced endpoints before retrying",
                runs, kDriverBusyRuns, static_cast<unsigned long>(wait));
        p::Sleep(wait);
        result = installCurrentDriverPackage(installDir);
        crashPoint("driver-bound");
    }
    switch (result) {
        case 0:
            run.bound = true;
            return true;
        case 4:
        case 5: {
            if (result == 4) {
                logLine(u"component driver: live hot-swap refused (device busy); restoring the previous driver package "
                        u"and leaving versions.json unchanged. No reboot needed.");
                run.deferredBusy = true;
            } else {
                logLine(u"component driver failed: kova_devnode refused the candidate; restoring the previous driver "
                        u"package and leaving versions.json unchanged.");
            }
            // For busy and refused the helper did not bind the new package, so the intent is
            // withdrawn and recovery need not rebind the old one.
            swap->driverRebind = false;
            journal.driverAcceptanceRequired = false;
            if (!writeOtaJournal(installDir, journal)) {
                logLine(u"could not retract the driver rebind intent; recovery will rebind the old package");
                // The journal on disk may still announce the rebind, so the flags in memory are
                // put back to agree with it.
                swap->driverRebind = true;
                journal.driverAcceptanceRequired = true;
            }
            return false;
        }
        case 1:
        case 2:
            // A bind that needs a restart does not count as success. Unlike the busy and refused
            // cases, the rebind intent stays in the journal, since the device may already be on
            // the new package.
            logLine(u"component driver: Windows did not complete the verified hot-swap; rolling back without committing "
                    u"driver metadata");
            return false;
        default:
            logLine(u"component driver failed: %s; journaled recovery will restore files and rebind the old package",
                    result == 3 ? u"installed driver did not produce working endpoints" : u"driver install");
            return false;
    }
}

bool acceptDriverTransaction(std::u16string_view installDir, const TransactionJournal& journal,
                             const DriverComponentRun& run) {
    if (!journal.driverAcceptanceRequired) return true;
    // `bound` is set for result 0 alone, so a run that ended in another way cannot reach the
    // probe.
    if (!run.bound) {
        logLine(u"driver transaction reached acceptance without a durable bind outcome");
        return false;
    }
    switch (runStandardUserDriverProbe(installDir)) {
        case 0: return true;
        // A deferred probe is treated like a failed one: without a standard user's result the
        // commit does not run.
        case 2:
            logLine(u"driver hot-swap could not obtain a standard-user probe token; rolling back instead of deferring the "
                    u"app to a reboot/logon");
            return false;
        default: logLine(u"driver hot-swap failed the standard-user cable probe; rolling back"); return false;
    }
}

}  // namespace kova::updater
