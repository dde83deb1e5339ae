/*
 * Starts the Windows audio services, waits for the root device to start, then judges the
 * activation by repeated live checks. Each pass looks the root up afresh, and the other checks run
 * only when that lookup succeeds, because they work from its instance id, endpoints or INF. The
 * expected side comes from the ActivationState: INF hash and version, plus the endpoint lists
 * recorded beforehand. Success needs the whole set to hold within one pass. The audit entry point
 * builds such a state from an INF alone and takes the same path.
 */
#include "devnode/package/started_root.h"

#include "devnode/catalog_audit.h"
#include "devnode/catalog_rules.h"
#include "devnode/command_bodies.h"
#include "devnode/console.h"
#include "devnode/control_link.h"
#include "devnode/live_root.h"
#include "devnode/package/inf_identity.h"
#include "kova/platform/clock.h"
#include "kova/platform/system/services.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;

// The results are ignored: the proofs decide.
void startAudioServices() {
    const p::SC_HANDLE manager = p::OpenSCManagerW(nullptr, nullptr, p::SC_MANAGER_CONNECT);
    if (manager == nullptr) return;
    // AudioEndpointBuilder comes first because Audiosrv depends on it. A service that is already
    // running makes StartServiceW fail, which is harmless here.
    for (const char16_t* name : {u"AudioEndpointBuilder", u"Audiosrv"}) {
        const p::SC_HANDLE service = p::OpenServiceW(manager, name, p::SERVICE_START);
        if (service == nullptr) continue;
        p::StartServiceW(service, 0, nullptr);
        p::CloseServiceHandle(service);
    }
    p::CloseServiceHandle(manager);
}

}  // namespace

int waitForStartedRoot(const ActivationState& state, bool quiet) {
    startAudioServices();
    std::uint32_t problem = 0;
    if (!pollRootStarted(quiet ? 0 : kStartWaitMs, problem)) {
        if (!quiet) {
            writeError(u"kova_devnode: RESULT=NOT_STARTED - devnode did not reach DN_STARTED (problem=%lu)\n",
                       static_cast<p::DWORD>(problem));
        }
        return kExitNotStarted;
    }
    // Quiet gives a deadline of now + 0, so the check after the first pass ends the loop before
    // any sleep. Otherwise passes start about every 2 s for 90 s.
    const p::ULONGLONG deadline = p::GetTickCount64() + (quiet ? 0 : kProofWindowMs);
    // These failures stand until a pass finds the root, so the final report can name each proof
    // that was never reached.
    CheckResult package = CheckResult::fail(u"live bound driver package not observed");
    CheckResult kernel = CheckResult::fail(u"live kernel endpoint pool not observed");
    CheckResult resident = CheckResult::fail(u"resident driver image not yet proven");
    CheckResult mapping = CheckResult::fail(u"MMDevice catalog transition not observed");
    CheckResult present = CheckResult::fail(u"present AudioEndpoint transition not observed");
    CatalogSnapshot snapshot;
    LiveRoot root;
    bool success = false;
    for (;;) {
        root = findLiveRoot();
        if (root.ok) {
            package = authenticateLiveInf(root, state);
            kernel = queryEndpointPool(root.instanceId);
            resident = queryDriverStatus(root.instanceId, state.version);
            snapshot = enumerateCatalog(root.instanceId, root.endpoints, true);
            // The comparison needs a complete snapshot. When enumeration fails, mapping keeps its
            // result from an earlier pass, which cannot cause success because snapshot.ok is
            // tested as well.
            if (snapshot.ok) mapping = compareCatalogTransition(state.catalog, snapshot.endpoints, state.fresh,
                                                                state.unchangedPackage);
            present = compareEndpointSets(state.present, root.endpoints, state.fresh);
        }
        if (root.ok && package.ok && kernel.ok && resident.ok && snapshot.ok && mapping.ok && present.ok) {
            success = true;
            break;
        }
        if (p::GetTickCount64() >= deadline) break;
        p::Sleep(kProofIntervalMs);
    }
    if (!success) {
        if (!quiet) {
            const std::u16string rootText = root.ok ? u"healthy" : root.error;
            const std::u16string residentText = resident.ok ? u"proven" : resident.message;
            const std::u16string catalogText = snapshot.ok ? u"healthy" : snapshot.error;
            writeError(u"kova_devnode: RESULT=ENDPOINTS_MISSING - root=%ls; package=%ls; kernel=%ls; resident=%ls; "
                       u"catalog=%ls; mapping=%ls; present=%ls (catalog=%zu, active=%zu, present-pnp=%zu)\n",
                       rootText.c_str(), package.message.c_str(), kernel.message.c_str(), residentText.c_str(),
                       catalogText.c_str(), mapping.message.c_str(), present.message.c_str(),
                       snapshot.endpoints.size(), snapshot.activeIds.size(), root.endpoints.size());
        }
        return kExitEndpointsMissing;
    }
    if (!quiet) {
        writeOutput(u"kova_devnode: RESULT=OK - root=%ls, package=%ls %ls (%ls), catalog=20, active=%zu, "
                    u"present-pnp=%zu, kernel=20\n",
                    root.instanceId.c_str(), state.date.c_str(), state.version.c_str(), root.infPath.c_str(),
                    snapshot.activeIds.size(), root.endpoints.size());
    }
    return kExitOk;
}

// Checks the running device against an INF with no earlier activation record: fresh is set and the
// catalog and present lists stay as constructed. Version, date and hash must all be read first;
// otherwise it returns before any service is started.
int auditCurrent(const std::u16string& snapshotInf) {
    ActivationState state;
    state.fresh = true;
    state.service = u"KovaAudio";
    if (!readInfDriverVer(snapshotInf, state.date, state.version) || !sha256File(snapshotInf, state.infSha256)) {
        return kExitInputRefused;
    }
    return waitForStartedRoot(state, false);
}

}  // namespace kova::devnode
