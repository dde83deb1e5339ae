/*
 * Holds the process-wide store context and, from it, registers native functions that all complete
 * with the error "not yet built". One mutex guards the context; a test replaces it through the
 * setter, and readers get copies, so a copy taken earlier does not follow a later change.
 */
#include "app/services/steam_runtime.h"

#include "app/bridge/native_answers.h"

namespace kova::steam {

SteamworksRuntime& SteamworksRuntime::instance() {
    // A function-local static is built on first use, and C++ makes that safe when several threads
    // arrive at once.
    static SteamworksRuntime runtime;
    return runtime;
}

RuntimeContext SteamworksRuntime::snapshot() {
    std::lock_guard lock(mutex_);
    // Counted under the same lock as the copy, so a reset by setContextForTests falls wholly
    // before or after this call.
    ++snapshots_;
    return context_;
}

RuntimeContext SteamworksRuntime::currentContext() {
    std::lock_guard lock(mutex_);
    return context_;
}

void SteamworksRuntime::setContextForTests(const RuntimeContext& context) {
    std::lock_guard lock(mutex_);
    context_ = context;
    snapshots_ = 0;
}

kova::ui::BrowserOptions addSteamBridgeFunctions(kova::ui::BrowserOptions options) {
    const auto notBuilt = [](const juce::Array<juce::var>&, kova::ui::NativeFunctionCompletion completion) {
        completeError(completion, "not yet built");
    };
    // Uses the uncounted read, so that registering functions does not disturb the snapshot count a
    // test checks.
    if (!SteamworksRuntime::instance().currentContext().updaterAllowed) {
        for (const char* name : {"setAutostart", "getAutostart", "getUpdateStatus", "applyUpdate", "checkForUpdates",
                                 "getInstallHealth", "repairInstall"}) {
            options = std::move(options).withNativeFunction(name, notBuilt);
        }
    }
    for (const char* name : {"getSteamStatus", "runSteamDriverSetup", "steamCloudStatus", "steamCloudQuitReady",
                             "steamCloudRead", "steamCloudWrite", "steamCloudKeepCopy"}) {
        options = std::move(options).withNativeFunction(name, notBuilt);
    }
    return options;
}

}  // namespace kova::steam
