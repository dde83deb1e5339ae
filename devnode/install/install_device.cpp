// The `install` command: a new Root\KovaAudio node, or the existing one re-bound, reported OK
// only once the started-root proofs hold.
#include <string>
#include <vector>

#include "devnode/catalog_audit.h"
#include "devnode/catalog_rules.h"
#include "devnode/command_bodies.h"
#include "devnode/console.h"
#include "devnode/control_link.h"
#include "devnode/devnode_types.h"
#include "devnode/install/install_steps.h"
#include "devnode/live_root.h"
#include "devnode/package/activation_state.h"
#include "devnode/package/inf_identity.h"
#include "devnode/package/package_snapshot.h"
#include "devnode/package/started_root.h"
#include "kova/platform/setupapi/device_install.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

// Used for the device list, the class name and the new element alike, so that the three agree.
constexpr p::GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// The id by which UpdateDriverForPlugAndPlayDevices finds the node. It must stay the same text as
// kHardwareIdMulti, which createNode writes to the node.
constexpr char16_t kHardwareId[] = u"Root\\KovaAudio";
// 4 MiB, the size limit given when the previously selected INF is opened.
constexpr std::uint64_t kPublishedInfLimit = 0x400000;
// One minute for driver installs still pending in Windows before this run looks at the device.
constexpr p::DWORD kPendingInstallWaitMs = 60000;

// "Root\KovaAudio" and two NULs: 32 bytes.
const char16_t kHardwareIdMulti[16] = u"Root\\KovaAudio\0";

// A run killed inside its activation left its state: the endpoints of its baseline that it hid
// are shown again, so that this run takes a whole baseline. False when they could not be.
bool resumeRetainedActivation(const ActivationState& retained) {
    const LiveRoot root = findLiveRoot();
    // No started node: a fresh node's run, or a node this run's clean-up and bind take on.
    if (!root.ok || root.instanceId.empty()) return true;
    EndpointQuiesce quiesce;
    quiesce.rootInstanceId = root.instanceId;
    // Only endpoints that were active in the baseline are shown; those already inactive before the
    // earlier run stay as they were.
    for (const CatalogEndpoint& endpoint : retained.catalog) {
        if (endpoint.active) quiesce.hidden.push_back({endpoint.cable, endpoint.capture});
    }
    // A baseline without active endpoints has nothing to show and counts as success.
    return quiesce.hidden.empty() || quiesceEndpoints(quiesce, true);
}

// Whether the live node may be the retained target yet: only then is its start waited for.
bool mayRunTarget(const ActivationState& retained) {
    const LiveRoot root = findLiveRoot();
    // A failed lookup proves nothing about the running driver, so it counts as "may be" and the
    // caller waits.
    return !root.ok || authenticateLiveInf(root, retained).ok;
}

// Reads the retained state and decides whether the run may go on: a state that matches the live
// driver is retired; one an earlier run left when it was killed inside its activation is rolled
// back (its hidden endpoints shown again) and retired, and this run binds afresh. The state
// file is released before it is deleted, since on Windows a name still held stays
// delete-pending and the next create of it fails.
int inspectRetainedState(const std::u16string& statePath) {
    bool loaded = false;
    ActivationState retained;
    {
        pi::File held = openActivationStateFile(statePath);
        if (held.empty()) {
            // No file is the normal case and lets the run go on. Any other open error, such as
            // denied access, leaves it unknown whether an activation is pending, so the run stops.
            if (p::GetLastError() != p::ERROR_FILE_NOT_FOUND) {
                writeError(u"kova_devnode: activation state could not be safely inspected\n");
                return kExitStateRefused;
            }
            return kExitOk;
        }
        loaded = loadActivationState(statePath, retained);
    }
    // Also the value printed in the refusal when the file could not be parsed and no check ran.
    int verify = kExitNotStarted;
    // A live root whose INF is not the recorded one cannot become the target by waiting, so the
    // wait is skipped and the state goes straight to the rollback branch.
    if (loaded) verify = mayRunTarget(retained) ? waitForStartedRoot(retained, false) : kExitEndpointsMissing;
    if (loaded && verify == kExitOk) {
        writeOutput(u"kova_devnode: retained activation state matches the live driver (%ls); retiring it and continuing\n",
                    retained.version.c_str());
        deleteActivationState(statePath);
        return kExitOk;
    }
    // Needs a parsed state, because the endpoints to show come from its catalog. An unreadable
    // file, or endpoints that could not be shown, ends in the refusal below with the file kept.
    if (loaded && resumeRetainedActivation(retained)) {
        writeOutput(u"kova_devnode: an earlier activation of %ls did not finish (verify=%d); its endpoints are shown "
                    u"again and its state retired; binding afresh\n",
                    retained.version.c_str(), verify);
        deleteActivationState(statePath);
        return kExitOk;
    }
    writeError(u"kova_devnode: protected activation state exists and does not match the live driver (readable=%d, "
               u"verify=%d); recover or roll it back before another bind\n",
               loaded ? 1 : 0, verify);
    return kExitStateRefused;
}

// Re-binds the one existing node. It records the endpoints as they are, writes the state, leaves
// the device alone if the target already runs, and otherwise hides the endpoints, binds and proves
// the start. Once endpoints may be hidden, every path leads to the last lines, which show whatever
// is still listed in quiesce.hidden.
int bindExisting(const std::u16string& inf, const std::u16string& statePath, bool rollback, ActivationState& target) {
    const LiveRoot root = findLiveRoot();
    // Exactly one present root with a known id is required; with two, the baseline could belong to
    // either.
    if (root.presentCount != 1 || root.instanceId.empty()) {
        writeError(u"kova_devnode: existing root baseline is missing or ambiguous: %ls\n", root.error.c_str());
        return kExitNotStarted;
    }
    // A forward install stops at a disabled device, while a rollback carries on and binds it.
    if (!root.startedCleanly && root.disabled && !rollback) {
        writeError(u"kova_devnode: RESULT=BIND_REFUSED - the KOVA device is disabled; enable it in Device Manager "
                   u"before updating its driver\n");
        return kExitBindRefused;
    }
    // Taken before anything is hidden, so that the recorded catalog shows the endpoints as the
    // user had them.
    const CatalogSnapshot baseline = enumerateCatalog(root.instanceId, root.endpoints, false);
    if (!baseline.ok) {
        writeError(u"kova_devnode: existing root has no complete MMDevice catalog baseline: %ls\n", baseline.error.c_str());
        return kExitEndpointsMissing;
    }
    target.fresh = false;
    target.catalog = baseline.endpoints;
    const CheckResult expected = computeExpectedPresent(target.catalog, root.endpoints, &target.present);
    if (!expected.ok) {
        writeError(u"kova_devnode: existing endpoint baseline is ambiguous: %ls\n", expected.message.c_str());
        return kExitEndpointsMissing;
    }
    // Written before the first device change. If the run is killed later, the next one finds this
    // file in inspectRetainedState and can show the endpoints again.
    if (!writeActivationState(statePath, target)) return kExitStateRefused;
    crashPoint("install-after-state");

    // Skips the bind when the started root already proves to be the target. A rollback always
    // binds, even if this check would have passed.
    if (!rollback && root.startedCleanly && waitForStartedRoot(target, true) == kExitOk) {
        target.unchangedPackage = true;
        writeOutput(u"kova_devnode: Root\\KovaAudio already runs the target package; device left untouched\n");
        const int code = waitForStartedRoot(target, false);
        // The device was not touched on this path, so a failed proof only retires the state; no
        // endpoint has to be shown again.
        if (code != kExitOk) deleteActivationState(statePath);
        return code;
    }

    EndpointQuiesce quiesce;
    quiesce.rootInstanceId = root.instanceId;
    // A root that did not start cleanly is bound without hiding anything. A failed quiesce does
    // not stop the bind either, and what it did hide remains listed for the end of the function.
    if (root.startedCleanly && !quiesceEndpoints(quiesce, false)) {
        writeError(u"kova_devnode: KOVA endpoints could not be quiesced; binding directly\n");
    }
    crashPoint("install-quiesced");
    holdPoint("bind");

    int code = kExitOk;
    // Set by Windows when the bind succeeded but takes effect only after a restart, so success of
    // the call alone does not mean the new driver runs.
    p::BOOL reboot = p::FALSE;
    const p::BOOL bound = p::UpdateDriverForPlugAndPlayDevicesW(nullptr, kHardwareId, inf.c_str(), p::INSTALLFLAG_FORCE, &reboot);
    crashPoint("install-bound");
    // The bind did not happen, so the hidden endpoints stay listed and are shown again at the end,
    // while the state for the refused target is dropped.
    if (!bound) {
        reportApiFailure(u"UpdateDriverForPlugAndPlayDevices(existing)", p::GetLastError());
        writeError(u"kova_devnode: RESULT=BIND_REFUSED - Windows rejected the bind\n");
        deleteActivationState(statePath);
        code = kExitBindRefused;
    } else if (!reboot) {
        quiesce.hidden.clear();  // the restarted node publishes its endpoints itself
        writeOutput(u"kova_devnode: Root\\KovaAudio driver updated on existing devnode\n");
        code = waitForStartedRoot(target, false);
        // On success the file stays, since verify and hot-activate read it later; on failure it
        // would name a target that was not proven.
        if (code != kExitOk) deleteActivationState(statePath);
    } else if (rollback) {
        // A rollback accepts the deferred switch and keeps the state file, because its package is
        // the one meant to load at the next restart.
        writeError(u"kova_devnode: RESULT=REBOOT_REQUIRED - rollback package selected; Windows loads it at the next "
                   u"restart\n");
        code = kExitRebootRequired;
    } else {
        // A forward install does not wait for a restart. It tries to select the previous package
        // again, so that the next start does not load the candidate.
        bool restored = false;
        std::u16string infDirectory;
        // The previous package can be found again only if the root named a published OEM INF and
        // the Windows INF directory is known.
        if (!isPublishedOemInfName(root.infPath) || !windowsInfDirectory(infDirectory)) {
            writeError(u"kova_devnode: previous driver package selection is unknown (\"%ls\"); nothing to re-select\n",
                       root.infPath.c_str());
        } else {
            const pi::Directory folder = pi::Directory::openAbsolute(infDirectory, pi::loadNativeApi());
            const pi::File previous = pi::Directory::openFile(folder, root.infPath, kPublishedInfLimit, pi::kReadAccess);
            p::BOOL secondReboot = p::FALSE;
            // The bind is attempted only if the INF could be opened, and previous stays open
            // during the call. A second restart request still counts as restored, as the selection
            // itself was accepted.
            if (previous.empty() || !p::UpdateDriverForPlugAndPlayDevicesW(nullptr, kHardwareId, previous.path().c_str(),
                                                                            p::INSTALLFLAG_FORCE, &secondReboot)) {
                writeError(u"kova_devnode: could not re-select the previous driver package %ls (error 0x%08lX)\n",
                           root.infPath.c_str(), p::GetLastError());
            } else {
                restored = true;
                // Without a restart request the node has restarted on the previous driver and
                // publishes its endpoints itself. Otherwise they stay listed and are shown at the
                // end.
                if (!secondReboot) quiesce.hidden.clear();
            }
        }
        writeError(u"kova_devnode: RESULT=%ls - Windows deferred the driver switch to a restart; %ls\n",
                   root.startedCleanly ? u"HOT_SWAP_FAILED" : u"NOT_STARTED",
                   restored ? u"previous package selection restored; rolling back"
                            : u"the previous selection could not be restored, so PnP metadata may name the staged "
                              u"package until the next update converges; rolling back");
        deleteActivationState(statePath);
        // A root that ran cleanly before gives kExitHotSwapFailed whether or not the selection was
        // restored. For one that did not, restored gives kExitBindRefused and not restored gives
        // kExitNotStarted.
        code = root.startedCleanly ? kExitHotSwapFailed : (restored ? kExitBindRefused : kExitNotStarted);
    }
    // The common exit for all bind results; the list is empty where a restarted node has taken
    // over its endpoints.
    if (!quiesce.hidden.empty()) quiesceEndpoints(quiesce, true);
    return code;
}

// Destroys the list when it goes out of scope.
struct CreationList {
    p::HDEVINFO set = p::INVALID_HANDLE_VALUE;
    ~CreationList() {
        // Both values are tested because SetupAPI reports failure as INVALID_HANDLE_VALUE, not
        // null. The early returns in createNode rely on this destructor.
        if (set != p::INVALID_HANDLE_VALUE && set != nullptr) p::SetupDiDestroyDeviceInfoList(set);
    }
};

// Builds a node from nothing: state file, device list, element, hardware id, registration, then
// the bind. A failure before registration leaves no device behind, since the element exists only
// in the list; a failed bind has to remove the node explicitly.
int createNode(const std::u16string& inf, const std::u16string& statePath, bool rollback, ActivationState& target) {
    target.fresh = true;
    // As with an existing node, the state is on disk before any device change, here with fresh set
    // and no catalog.
    if (!writeActivationState(statePath, target)) return kExitStateRefused;
    crashPoint("install-after-state");
    // Reports first and deletes second, because deleting the file may change the last error. It
    // returns the code so that each failing step is a single return.
    auto failed = [&](const char16_t* label, int code) {
        reportApiFailure(label, p::GetLastError());
        deleteActivationState(statePath);
        return code;
    };
    p::BOOL reboot = p::FALSE;
    {
        CreationList list;
        list.set = p::SetupDiCreateDeviceInfoList(&kMediaClass, nullptr);
        if (list.set == p::INVALID_HANDLE_VALUE) return failed(u"SetupDiCreateDeviceInfoList", kExitRemoveRefused);
        char16_t className[32] = {};
        if (!p::SetupDiClassNameFromGuidW(&kMediaClass, className, 32, nullptr)) {
            return failed(u"SetupDiClassNameFromGuid", kExitClassNameFailed);
        }
        p::SP_DEVINFO_DATA element{};
        element.cbSize = sizeof element;
        // With DICD_GENERATE_ID Windows makes a unique instance id from the class name, so no id
        // has to be chosen here.
        if (!p::SetupDiCreateDeviceInfoW(list.set, className, &kMediaClass, nullptr, nullptr, p::DICD_GENERATE_ID,
                                         &element)) {
            return failed(u"SetupDiCreateDeviceInfo", kExitCreateInfoFailed);
        }
        // Must precede registration and bind: the bind looks for devices by this id and would not
        // find the node without it. The size is in bytes and includes both closing NULs.
        if (!p::SetupDiSetDeviceRegistryPropertyW(list.set, &element, p::SPDRP_HARDWAREID,
                                                  reinterpret_cast<const p::BYTE*>(kHardwareIdMulti),
                                                  sizeof kHardwareIdMulti)) {
            return failed(u"SetupDiSetDeviceRegistryProperty(HARDWAREID)", kExitHardwareIdFailed);
        }
        // Turns the element from an entry in this list into a device known to Plug and Play, which
        // the bind below needs.
        if (!p::SetupDiCallClassInstaller(p::DIF_REGISTERDEVICE, list.set, &element)) {
            return failed(u"SetupDiCallClassInstaller(DIF_REGISTERDEVICE)", kExitRegisterFailed);
        }
        holdPoint("bind");
        const p::BOOL bound = p::UpdateDriverForPlugAndPlayDevicesW(nullptr, kHardwareId, inf.c_str(), p::INSTALLFLAG_FORCE, &reboot);
        crashPoint("install-bound");
        if (!bound) {
            // The removal calls overwrite the last error, so it is saved here and put back for
            // failed to report the cause of the bind failure.
            const p::DWORD error = p::GetLastError();
            // Removes the just registered node globally; otherwise a driverless root would remain
            // and the next run would treat it as an existing one.
            p::SP_REMOVEDEVICE_PARAMS remove{{sizeof(p::SP_CLASSINSTALL_HEADER), p::DIF_REMOVE}, p::DI_REMOVEDEVICE_GLOBAL, 0};
            p::SetupDiSetClassInstallParamsW(list.set, &element, &remove.ClassInstallHeader, sizeof remove);
            p::SetupDiCallClassInstaller(p::DIF_REMOVE, list.set, &element);
            p::SetLastError(error);
            return failed(u"UpdateDriverForPlugAndPlayDevices", kExitBindFailed);
        }
    }
    writeOutput(u"kova_devnode: Root\\KovaAudio installed\n");
    // Without a restart request the node should start now, and only the proof decides the result;
    // a failed proof drops the state.
    if (!reboot) {
        const int code = waitForStartedRoot(target, false);
        if (code != kExitOk) deleteActivationState(statePath);
        return code;
    }
    // The state file is kept here, unlike in the forward case below, because the rollback package
    // is to start after the restart.
    if (rollback) {
        writeError(u"kova_devnode: RESULT=REBOOT_REQUIRED - rollback package bound; Windows starts it at the next "
                   u"restart\n");
        return kExitRebootRequired;
    }
    writeError(u"kova_devnode: RESULT=NOT_STARTED - Windows requested a restart; candidate must be rolled back\n");
    deleteActivationState(statePath);
    return kExitNotStarted;
}

}  // namespace

// Checks the package, settles leftovers of earlier runs, reduces duplicate roots and only then
// creates or re-binds the node. The later steps depend on this order: the endpoint baseline is
// only whole after the retained state has been dealt with, and the bind needs at most one root.
int installDevice(const std::u16string& inf, const std::u16string& statePath, bool rollback) {
    ActivationState target;
    {
        // One open file serves the version, hash and package checks, so the recorded date, version
        // and hash all describe the same opened INF.
        const pi::File package = openPackageFile(inf);
        if (package.empty()) {
            writeError(u"kova_devnode: INF not found: %ls\n", inf.c_str());
            return kExitInputRefused;
        }
        target.service = u"KovaAudio";
        // A package that `remove` would refuse is refused here, before any device change.
        if (statePath.empty() || !readInfDriverVer(inf, target.date, target.version, &package) ||
            !sha256File(inf, target.infSha256, &package) || !isKovaPackageFile(package)) {
            writeError(u"kova_devnode: target INF identity could not be read\n");
            return kExitInputRefused;
        }
    }
    // A bind that Windows still makes for an earlier run (one that did not live to see it end)
    // is finished before this run reads the device.
    p::CMP_WaitNoPendingInstallEvents(kPendingInstallWaitMs);
    // Runs before the cleanup and the bind, as it may have to show endpoints that a killed run
    // hid. Any code but kExitOk ends the install with that code.
    if (const int retained = inspectRetainedState(statePath); retained != kExitOk) return retained;

    // A negative count means the roots could not be counted. Then proved stays false and nothing
    // is pruned or bound.
    const long long installed = countInstalledRoots();
    PruneResult pruned;
    bool proved = false;
    if (installed >= 0) {
        pruned = pruneDuplicateRoots();
        // With at most one installed root, a proven cleanup is enough. With three, say, it must
        // also have finished without a pending restart, or a duplicate could still be there during
        // the bind.
        proved = installed <= 1 ? pruned.proved : pruned.proved && !pruned.restartPending;
    }
    if (!proved) {
        writeError(u"kova_devnode: RESULT=BIND_REFUSED - KOVA root cleanup could not complete synchronously\n");
        return kExitBindRefused;
    }
    // Decided on the roots present after the cleanup: none leads to a new node, otherwise the
    // existing one is bound, and bindExisting itself refuses if it finds more than one.
    return pruned.presentRoots == 0 ? createNode(inf, statePath, rollback, target)
                                    : bindExisting(inf, statePath, rollback, target);
}

}  // namespace kova::devnode
