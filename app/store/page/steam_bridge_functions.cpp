/*
 * Adds the Steam functions to the options a web view is built from. The status, driver setup and
 * cloud functions are added in every case. The autostart, update and install functions are added
 * only when the current context does not allow the updater. The options are moved through each
 * call and returned, so the caller must go on with the returned value.
 */
#include "app/store/page/steam_bridge_functions.h"

#include "app/bridge/natives/native_answers.h"
#include "app/store/driver_setup/driver_setup_launcher.h"
#include "app/store/page/steam_page_functions.h"

namespace kova::steam {

kova::ui::BrowserOptions addSteamBridgeFunctions(kova::ui::BrowserOptions options) {
    const kova::ui::NativeFunction driverSetup = [](const juce::Array<juce::var>&, NativeCompletion completion) {
        startSteamDriverSetup(completion);
    };
    // Answers with an error, so a page that asks for an update learns why nothing happens.
    const kova::ui::NativeFunction managedBySteam = [](const juce::Array<juce::var>&, NativeCompletion completion) {
        completeError(completion, "updates are managed by Steam");
    };
    // Read once: the set of functions stays what it is while the web view lives.
    if (!SteamworksRuntime::instance().currentContext().updaterAllowed) {
        // The moved-from options are assigned again at once, which keeps them usable for the chain
        // below.
        options = std::move(options)
                      .withNativeFunction("setAutostart", &setSteamAutostart)
                      .withNativeFunction("getAutostart", &getSteamAutostart)
                      .withNativeFunction("getUpdateStatus", &steamUpdateStatusJson)
                      .withNativeFunction("applyUpdate", managedBySteam)
                      .withNativeFunction("checkForUpdates", managedBySteam)
                      .withNativeFunction("getInstallHealth", &steamInstallHealthJson)
                      .withNativeFunction("repairInstall", driverSetup);
    }
    // Runs in both cases. The driver setup callback is registered here too, so repairInstall and
    // runSteamDriverSetup start the same setup.
    return std::move(options)
        .withNativeFunction("getSteamStatus",
                            [](const juce::Array<juce::var>&, NativeCompletion completion) {
                                completeOk(completion, steamStatusJson());
                            })
        .withNativeFunction("runSteamDriverSetup", driverSetup)
        .withNativeFunction("steamCloudStatus", makeSteamCloudStatusNative())
        .withNativeFunction("steamCloudQuitReady", makeSteamCloudQuitReadyNative())
        .withNativeFunction("steamCloudRead", makeSteamCloudReadNative())
        .withNativeFunction("steamCloudWrite", makeSteamCloudWriteNative())
        .withNativeFunction("steamCloudKeepCopy", makeSteamCloudKeepCopyNative());
}

}  // namespace kova::steam
