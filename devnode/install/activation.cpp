// `verify` and `hot-activate`: both act on the activation `install` recorded and only read the
// state file.
#include <string>

#include "devnode/command_bodies.h"
#include "devnode/console.h"
#include "devnode/control_link.h"
#include "devnode/devnode_types.h"
#include "devnode/install/install_steps.h"
#include "devnode/live_root.h"
#include "devnode/package/activation_state.h"
#include "devnode/package/started_root.h"
#include "devnode/text_rules.h"
#include "kova/platform/setupapi/device_install.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;

// Thirty seconds for the root to come back after the property change; a root that takes longer
// fails the preflight.
constexpr std::uint32_t kRestartWaitMs = 30000;

// Reports through loaded whether the file could be read at all, so a caller can tell a missing or
// malformed state from one that names another version or date. The fields of state are compared
// only after a successful load.
bool loadMatching(const std::u16string& version, const std::u16string& date, const std::u16string& statePath,
                  ActivationState& state, bool& loaded) {
    loaded = loadActivationState(statePath, state);
    return loaded && equalsIgnoringCase(version, state.version) && equalsIgnoringCase(date, state.date);
}

}  // namespace

// Refuses with kExitEndpointsMissing unless the recorded version and date are the requested ones;
// after that the result is whatever waitForStartedRoot finds for the recorded state.
int verifyActivation(const std::u16string& version, const std::u16string& date, const std::u16string& statePath) {
    ActivationState state;
    bool loaded = false;
    if (!loadMatching(version, date, statePath, state, loaded)) {
        writeError(loaded ? u"kova_devnode: RESULT=ENDPOINTS_MISSING - journal target does not match protected INF "
                            u"DriverVer\n"
                          : u"kova_devnode: RESULT=ENDPOINTS_MISSING - protected activation state is missing or "
                            u"malformed\n");
        return kExitEndpointsMissing;
    }
    return waitForStartedRoot(state, false);
}

// Restarts the single present KOVA root through a property change and waits for it to start. This
// acts on the live device, so hotActivate hides the endpoints before calling it. An empty result
// means failure without a restart request.
PreflightResult hotSwapPreflight() {
    const p::HDEVINFO set =
        p::SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, p::DIGCF_PRESENT | p::DIGCF_ALLCLASSES);
    if (set == p::INVALID_HANDLE_VALUE) {
        reportApiFailure(u"SetupDiGetClassDevs(hot-swap preflight)", p::GetLastError());
        return {};
    }
    int count = 0;
    // Tells a finished enumeration from one that broke off. Only ERROR_NO_MORE_ITEMS proves that
    // every present root was counted.
    bool ended = false;
    p::SP_DEVINFO_DATA root{};
    for (p::DWORD index = 0;; ++index) {
        p::SP_DEVINFO_DATA element{};
        element.cbSize = sizeof element;
        if (!p::SetupDiEnumDeviceInfo(set, index, &element)) {
            ended = p::GetLastError() == p::ERROR_NO_MORE_ITEMS;
            break;
        }
        if (!hasRootHardwareId(set, &element)) continue;
        ++count;
        // Keeps the last match, which is the only one whenever the count test below lets the code
        // go on.
        root = element;
    }
    if (!ended || count != 1) {
        writeError(u"kova_devnode: hot-swap preflight requires exactly one present KOVA root (found %d)\n", count);
        p::SetupDiDestroyDeviceInfoList(set);
        return {};
    }
    // DICS_PROPCHANGE makes the installer stop and start the device so that it takes up changed
    // properties; profile 0 is the current hardware profile.
    p::SP_PROPCHANGE_PARAMS change{{sizeof(p::SP_CLASSINSTALL_HEADER), p::DIF_PROPERTYCHANGE}, p::DICS_PROPCHANGE,
                                   p::DICS_FLAG_CONFIGSPECIFIC, 0};
    // The parameters must be attached to the element first, because the class installer call reads
    // them from there.
    if (!p::SetupDiSetClassInstallParamsW(set, &root, &change.ClassInstallHeader, sizeof change) ||
        !p::SetupDiCallClassInstaller(p::DIF_PROPERTYCHANGE, set, &root)) {
        reportApiFailure(u"SetupDiCallClassInstaller(hot-swap preflight)", p::GetLastError());
        p::SetupDiDestroyDeviceInfoList(set);
        return {};
    }
    // Read after the property change, since that call is what sets the restart flags. SetupAPI
    // checks cbSize, so it is filled in before the call.
    p::SP_DEVINSTALL_PARAMS_W install{};
    install.cbSize = sizeof install;
    if (!p::SetupDiGetDeviceInstallParamsW(set, &root, &install)) {
        reportApiFailure(u"SetupDiGetDeviceInstallParams(hot-swap preflight)", p::GetLastError());
        p::SetupDiDestroyDeviceInfoList(set);
        return {};
    }
    // The flags are already copied into install and the poll below does not use the list, so it
    // can be released here for all remaining paths.
    p::SetupDiDestroyDeviceInfoList(set);
    // Windows asked for a system restart, so waiting for the root to start would prove nothing;
    // the caller gets the restart request instead.
    if (install.Flags & (p::DI_NEEDRESTART | p::DI_NEEDREBOOT)) {
        writeError(u"kova_devnode: hot-swap preflight requested a system restart; refusing candidate before bind\n");
        return {false, true};
    }
    std::uint32_t problem = 0;
    if (pollRootStarted(kRestartWaitMs, problem)) {
        writeOutput(u"kova_devnode: KOVA root hot-restart preflight passed\n");
        return {true, false};
    }
    writeError(u"kova_devnode: KOVA root did not restart during hot-swap preflight (CM_PROB=%lu)\n",
               static_cast<p::DWORD>(problem));
    return {};
}

// Order matters: check the recorded identity, find the live root, hide its endpoints, restart it,
// then prove that it started. Each early return happens before an endpoint is hidden, so nothing
// needs undoing there.
int hotActivate(const std::u16string& version, const std::u16string& date, const std::u16string& statePath) {
    ActivationState state;
    bool loaded = false;
    if (!loadMatching(version, date, statePath, state, loaded)) {
        writeError(u"kova_devnode: RESULT=HOT_SWAP_FAILED - protected activation identity is missing or mismatched\n");
        return kExitHotSwapFailed;
    }
    const LiveRoot root = findLiveRoot();
    if (!root.ok || root.instanceId.empty()) {
        writeError(u"kova_devnode: RESULT=HOT_SWAP_FAILED - cannot resolve the live KOVA root: %ls\n", root.error.c_str());
        return kExitHotSwapFailed;
    }
    EndpointQuiesce quiesce;
    quiesce.rootInstanceId = root.instanceId;
    // Stays at failure unless the preflight passes and waitForStartedRoot supplies its own result.
    int code = kExitHotSwapFailed;
    if (!quiesceEndpoints(quiesce, false)) {
        writeError(u"kova_devnode: RESULT=HOT_SWAP_FAILED - KOVA endpoints could not be quiesced; no driver mutation "
                   u"attempted\n");
    } else {
        const PreflightResult preflight = hotSwapPreflight();
        // Both fields are tested: a restart of the node counts only if Windows did not ask for a
        // system restart as well.
        if (preflight.restarted && !preflight.restartRequested) {
            // With the list empty, the common exit below has nothing to show again.
            quiesce.hidden.clear();  // the restarted driver publishes its endpoints afresh
            code = waitForStartedRoot(state, false);
        } else {
            if (!quiesce.hidden.empty()) quiesceEndpoints(quiesce, true);
            writeError(u"kova_devnode: RESULT=HOT_SWAP_FAILED - selected driver could not be activated without "
                       u"restart\n");
        }
    }
    // Also covers a quiesce that failed partway: endpoints it had already hidden are still listed
    // and are shown again before the command returns.
    if (!quiesce.hidden.empty()) quiesceEndpoints(quiesce, true);
    return code;
}

}  // namespace kova::devnode
