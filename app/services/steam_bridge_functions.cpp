#include "app/services/steam_bridge_functions.h"

#include "app/bridge/native_answers.h"

namespace kova::steam {

kova::ui::BrowserOptions addSteamBridgeFunctions(kova::ui::BrowserOptions options) {
    const auto notBuilt = [](const juce::Array<juce::var>&, kova::ui::NativeFunctionCompletion completion) {
        completeError(completion, "not yet built");
    };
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
