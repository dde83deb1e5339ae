// The `remove` command: every Root\KovaAudio node, the exact driver packages and the product's
// endpoint records taken away, unless an application still holds the device after 10 s.
#include <string>
#include <vector>

#include "devnode/command_bodies.h"
#include "devnode/console.h"
#include "devnode/control_link.h"
#include "devnode/devnode_types.h"
#include "devnode/install/install_steps.h"
#include "devnode/live_root.h"
#include "devnode/package/inf_identity.h"
#include "devnode/removal/removal.h"
#include "kova/platform/clock.h"
#include "kova/platform/setupapi/device_install.h"
#include "kova/platform/text.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

// The REMOVE_BUSY message in removeDevice spells this out as 10 s, so the two must change
// together.
constexpr std::uint32_t kQueryRemoveTimeoutMs = 10000;
constexpr p::DWORD kQueryRemoveRetryMs = 250;
constexpr std::uint64_t kRootsGoneWaitMs = 30000;
constexpr p::DWORD kRootsGonePollMs = 500;
constexpr std::uint32_t kRecordWaitMs = 10000;
constexpr char16_t kMmDevicesAudio[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";

std::u16string decimal(long long value) { return p::widen(std::to_string(value)); }

// Totals over all matching nodes. A failed node and a pending restart can both be recorded in one
// run; removeDevice looks at failed first.
struct RootRemoval {
    bool failed = false;
    bool restartPending = false;
    int removed = 0;
};

// False when the ROOT enumeration itself could not be made.
bool removeEveryRoot(RootRemoval& out) {
    // Without DIGCF_PRESENT the set also holds nodes that are installed but not present. That
    // matters because a successful query-remove has already taken the live node down before this
    // runs.
    const p::HDEVINFO set = p::SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, p::DIGCF_ALLCLASSES);
    if (set == p::INVALID_HANDLE_VALUE) {
        reportApiFailure(u"SetupDiGetClassDevs", p::GetLastError());
        return false;
    }
    for (p::DWORD index = 0;; ++index) {
        p::SP_DEVINFO_DATA element{};
        element.cbSize = sizeof element;
        if (!p::SetupDiEnumDeviceInfo(set, index, &element)) {
            // Running out of items is the normal end. Any other error means nodes may have gone
            // unseen, so the run is marked failed although the function still returns true.
            if (p::GetLastError() != p::ERROR_NO_MORE_ITEMS) out.failed = true;
            break;
        }
        if (!hasRootHardwareId(set, &element)) continue;
        // The header must carry its own size and DIF_REMOVE for SetupAPI to accept the parameters.
        // The global scope removes the device from all hardware profiles, not just the current
        // one.
        p::SP_REMOVEDEVICE_PARAMS params{{sizeof(p::SP_CLASSINSTALL_HEADER), p::DIF_REMOVE}, p::DI_REMOVEDEVICE_GLOBAL, 0};
        // A failure here or in the class installer is recorded and the loop moves on, so one
        // stubborn node does not keep the others installed.
        if (!p::SetupDiSetClassInstallParamsW(set, &element, &params.ClassInstallHeader, sizeof params)) {
            reportApiFailure(u"SetupDiSetClassInstallParams(DIF_REMOVE)", p::GetLastError());
            out.failed = true;
        } else if (!p::SetupDiCallClassInstaller(p::DIF_REMOVE, set, &element)) {
            reportApiFailure(u"SetupDiCallClassInstaller(DIF_REMOVE)", p::GetLastError());
            out.failed = true;
        } else {
            ++out.removed;
            p::SP_DEVINSTALL_PARAMS_W install{};
            install.cbSize = sizeof install;
            // The installer reports a needed restart through these flags, so they can only be read
            // after DIF_REMOVE has run.
            if (p::SetupDiGetDeviceInstallParamsW(set, &element, &install) &&
                (install.Flags & (p::DI_NEEDRESTART | p::DI_NEEDREBOOT))) {
                out.restartPending = true;
            }
        }
    }
    p::SetupDiDestroyDeviceInfoList(set);
    return true;
}

// The published package the product's one present node runs, as the removal may take it off.
struct BoundPackage {
    bool known = false;
    std::u16string sha256;
    bool contract = false;     // the package contract, read from the published copy
    InfIdentity asPackage;     // that identity as a package INF's, for the exact-package cleanup
};

// Identifies the package in two steps. A readable hash makes it known; contract is set only if its
// identity also parses and passes the contract test. With no present node, several of them, or an
// INF without a published OEM name, the result stays unknown and judgeRemoval relies on the given
// INF alone.
BoundPackage readBoundPackage(const LiveRoot& root) {
    BoundPackage bound;
    if (root.presentCount != 1 || !isPublishedOemInfName(root.infPath)) return bound;
    std::u16string textPath;
    // The opened file is held across both reads and handed to each, so that hash and identity are
    // taken from the same file.
    const pi::File published = openPublishedInf(root.infPath, textPath);
    if (published.empty() || !sha256File(textPath, bound.sha256, &published)) return bound;
    bound.known = true;
    InfIdentity identity;
    if (readInfIdentity(textPath, root.infPath, identity, &published) && isKovaPackageIdentity(identity)) {
        bound.contract = true;
        bound.asPackage = identity;
        bound.asPackage.publishedName.clear();
    }
    return bound;
}

// What `remove` may take off besides the nodes: the given INF's exact packages when it is the
// product's by the contract, with the package the product's node runs when that is a different
// package of the contract; for an INF outside the contract, only the package the product's node
// runs when the INF holds exactly its bytes (what an install could bind before every bind judged
// the package). Never anything by bytes alone without a product node.
struct RemovalScope {
    bool inputContract = false;
    bool boundContract = false;  // a second package of the contract, the one the node runs
    bool boundByBytes = false;
    bool accepted() const { return inputContract || boundByBytes; }
};

// With a contract INF of hash A and a node running contract package B, inputContract and
// boundContract are set. If the node runs A too, boundContract stays false because cleaning up the
// INF's own package covers it. With an INF outside the contract, only equal hashes set
// boundByBytes. The two bound flags need opposite values of inputContract, so they are never both
// true.
RemovalScope judgeRemoval(bool inputContract, const std::u16string& inputSha256, const BoundPackage& bound) {
    RemovalScope scope;
    scope.inputContract = inputContract;
    if (!bound.known) return scope;
    // An INF that could not be hashed must not match anything, hence the test for an empty hash.
    const bool sameBytes = !inputSha256.empty() && equalsIgnoreAsciiCase(bound.sha256, inputSha256);
    scope.boundContract = inputContract && bound.contract && !sameBytes;
    scope.boundByBytes = !inputContract && sameBytes;
    return scope;
}

// Polls until no root is installed, for up to 30 s. A negative count does not end the wait; it is
// polled again, and if it persists the caller receives it and treats the removal as unverifiable.
long long waitForRootsGone() {
    const p::ULONGLONG deadline = p::GetTickCount64() + kRootsGoneWaitMs;
    for (;;) {
        const long long remaining = countInstalledRoots();
        if (remaining == 0) return 0;
        p::Sleep(kRootsGonePollMs);
        if (p::GetTickCount64() >= deadline) return remaining;
    }
}

}  // namespace

// Asks Windows to take the node down and retries while something vetoes it. False means exactly
// one thing: still vetoed once timeoutMs had passed. Success, a node that cannot be located and
// errors other than a veto all return true, because removeEveryRoot does the actual uninstall and
// reports its own failures.
bool queryRemoveWithRetry(const std::u16string& instanceId, std::uint32_t timeoutMs) {
    p::DEVINST node = 0;
    if (p::CM_Locate_DevNodeW(&node, instanceId.c_str(), p::CM_LOCATE_DEVNODE_NORMAL) != p::CR_SUCCESS) return true;
    const p::ULONGLONG start = p::GetTickCount64();
    for (unsigned attempt = 1;; ++attempt) {
        p::PNP_VETO_TYPE vetoType = 0;
        char16_t vetoName[260] = {};
        const p::CONFIGRET result = p::CM_Query_And_Remove_SubTreeW(node, &vetoType, vetoName, 260,
                                                                     p::CM_REMOVE_UI_NOT_OK | p::CM_REMOVE_NO_RESTART);
        const p::ULONGLONG elapsed = p::GetTickCount64() - start;
        if (result == p::CR_SUCCESS) {
            logRemove(u"query-remove succeeded on attempt " + decimal(attempt) + u" after " +
                      decimal(static_cast<long long>(elapsed)) + u" ms");
            return true;
        }
        const bool vetoed = result == p::CR_REMOVE_VETOED;
        // Logs the first failed attempt and the one that ends the loop, but not the repeats
        // between them. With a 10000 ms limit, a veto on attempt 2 after 260 ms is silent; one
        // after 10010 ms is logged and returns false.
        if (!(vetoed && elapsed < timeoutMs && attempt > 1)) {
            logRemove(u"query-remove attempt " + decimal(attempt) + u": CONFIGRET " + decimal(result) + u", veto type " +
                      decimal(vetoType) + u" by '" + std::u16string(vetoName) + u"'");
        }
        if (!vetoed) return true;
        if (elapsed >= timeoutMs) return false;
        p::Sleep(kQueryRemoveRetryMs);
    }
}

// The order limits what a stopped run leaves behind: decide what may be removed, hide the
// endpoints, ask for release, remove the nodes, confirm they are gone, then delete packages and
// finally registry records. A refusal or a busy device ends the run before any node is
// uninstalled. Problems with the registry records only produce warnings and do not change the exit
// code.
int removeDevice(const std::u16string& snapshotInf, const std::u16string& inputInf) {
    InfIdentity identity;
    const bool contract = readInfIdentity(snapshotInf, u"", identity) && isKovaPackageIdentity(identity);
    const LiveRoot root = findLiveRoot();
    std::u16string inputSha256 = identity.sha256;
    // The hash is still needed when the identity could not be read, since judgeRemoval can accept
    // an INF outside the contract by its bytes.
    if (inputSha256.empty()) sha256File(snapshotInf, inputSha256);
    const BoundPackage bound = readBoundPackage(root);
    const RemovalScope scope = judgeRemoval(contract, inputSha256, bound);
    if (!scope.accepted()) {
        writeError(u"kova_devnode: RESULT=REMOVE_FAILED - expected INF could not be authenticated; no device was "
                   u"touched\n");
        return kExitRemoveRefused;
    }
    // Opened only after acceptance, so a refused call creates no logs folder. It takes the path
    // the caller named, because the folder is derived from that path and not from the snapshot's.
    openRemoveLog(inputInf);
    if (scope.boundByBytes) {
        logRemove(u"the INF is not the KOVA package contract but holds exactly the bytes of " + root.infPath +
                  u", the package the KOVA device runs; removing the device and that package");
    } else if (scope.boundContract) {
        logRemove(u"the KOVA device runs " + root.infPath +
                  u", another KOVA package than the INF's; removing the device, the INF's package and that one");
    }
    EndpointQuiesce quiesce;
    quiesce.rootInstanceId = root.ok ? root.instanceId : std::u16string();

    int code = kExitOk;
    // Every exit from here on must go through finish, which calls quiesceEndpoints again with true
    // while hidden still lists endpoints. A plain return would skip that step.
    auto finish = [&](int exitCode) {
        if (!quiesce.hidden.empty()) quiesceEndpoints(quiesce, true);
        return exitCode;
    };
    // Without a healthy root there is nothing to quiesce or query, but the removal still runs:
    // removeEveryRoot finds nodes by hardware id and does not use this lookup.
    if (root.ok && !root.instanceId.empty()) {
        if (quiesceEndpoints(quiesce, false)) {
            logRemove(u"quiesced all endpoints of " + root.instanceId);
        } else {
            logRemove(u"endpoints could not all be quiesced before removal; trying the removal anyway");
        }
        if (!queryRemoveWithRetry(root.instanceId, kQueryRemoveTimeoutMs)) {
            logRemove(u"RESULT=REMOVE_BUSY - the device is still held after 10 s; nothing was removed and no restart "
                      u"scheduled");
            return finish(kExitRemoveBusy);
        }
    }

    RootRemoval removal;
    if (!removeEveryRoot(removal)) return finish(kExitRemoveRefused);
    const long long remaining = waitForRootsGone();
    // Checked before the restart cases, so a node that failed to uninstall is reported as a
    // failure even when another one asked for a restart.
    if (removal.failed || remaining < 0) {
        logRemove(u"RESULT=REMOVE_FAILED - partial or unverifiable removal; installed roots=" + decimal(remaining));
        return finish(kExitRemoveFailed);
    }
    // Leftover nodes are expected when a restart is pending: one remaining root gives
    // REBOOT_REQUIRED with the flag set and REMOVE_FAILED without it.
    if (remaining > 0) {
        logRemove(std::u16string(u"RESULT=") + (removal.restartPending ? u"REBOOT_REQUIRED" : u"REMOVE_FAILED") + u" - " +
                  decimal(remaining) + u" installed root(s) remain after removal");
        return finish(removal.restartPending ? kExitRebootRequired : kExitRemoveFailed);
    }
    if (removal.restartPending) {
        writeOutput(u"kova_devnode: RESULT=REBOOT_REQUIRED - removal is pending restart\n");
        return finish(kExitRebootRequired);
    }
    // Must come before the remaining finish calls, which would otherwise try to bring back
    // endpoints that no longer exist.
    quiesce.hidden.clear();  // the endpoints went with the roots
    std::size_t packages = 0, more = 0;
    // A term whose flag is off counts as done, and the first failed cleanup skips those after it.
    // Both bound cleanups can share more because only one of them can apply. If the INF's package
    // and a different bound one each remove one copy, packages ends as 2.
    const bool cleaned = (!scope.inputContract || uninstallExactPackages(identity, packages)) &&
                         (!scope.boundContract || uninstallExactPackages(bound.asPackage, more)) &&
                         (!scope.boundByBytes || uninstallPublishedCopies(bound.sha256, more));
    packages += more;
    if (!cleaned) {
        logRemove(u"RESULT=REMOVE_FAILED - device roots are absent but exact driver-package cleanup could not be proven; "
                  u"residue retained");
        return finish(kExitRemoveFailed);
    }
    // Runs last because the records only lose their present state once the device is gone.
    const EndpointRecordCleanup records = deleteEndpointRecords(p::HKEY_LOCAL_MACHINE, kMmDevicesAudio, kRecordWaitMs);
    for (const std::u16string& label : records.removed) {
        writeOutput(u"kova_devnode: removed KOVA endpoint record %ls\n", label.c_str());
    }
    for (const std::u16string& label : records.failed) {
        writeError(u"kova_devnode: WARNING - KOVA endpoint record %ls could not be removed and remains as Windows "
                   u"endpoint history\n",
                   label.c_str());
    }
    for (const std::u16string& label : records.unreadable) {
        writeError(u"kova_devnode: WARNING - endpoint record %ls could not be read, so its owner is unknown; left "
                   u"untouched\n",
                   label.c_str());
    }
    if (!records.listedAll) {
        writeError(u"kova_devnode: WARNING - the MMDevices endpoint records could not all be listed; KOVA endpoint "
                   u"history may remain\n");
    }
    writeOutput(u"kova_devnode: RESULT=OK - removed %d Root\\KovaAudio device(s), %d exact driver package(s) and %zu "
                u"KOVA endpoint record(s) (%zu retained); zero installed roots and exact packages verified\n",
                removal.removed, static_cast<int>(packages), records.removed.size(), records.failed.size());
    return finish(code);
}

}  // namespace kova::devnode
