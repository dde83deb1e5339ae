/*
 * Registers the store edition's native functions on a set of browser options and hands the options
 * back. Two shared answers cover nearly all names: one completes with the error "not yet built",
 * the other passes the completion on to the driver setup launcher. The cloud quit report has its
 * own function, which joins the page's answer to a handler waiting in the quit code.
 */
#include "app/services/steam_bridge_functions.h"

#include <juce_events/juce_events.h>

#include <string_view>

#include "app/bridge/native_answers.h"
#include "app/store/cloud_quit.h"
#include "app/store/driver_setup/driver_setup_launcher.h"

namespace kova::steam {

kova::ui::NativeFunction makeSteamCloudQuitReadyNative(MessagePoster post) {
    if (!post) post = [](std::function<void()> call) { return juce::MessageManager::callAsync(std::move(call)); };
    return [post](const juce::Array<juce::var>&, kova::ui::NativeFunctionCompletion completion) {
        // The handler is taken before the page is answered and posted after it, so the quit work
        // is queued behind the answer instead of running inside this call. With no handler
        // waiting, the page still gets its ok.
        std::function<void()> handler = takeCloudQuitReadyHandler();
        completeOk(completion);
        if (handler) post(std::move(handler));
    };
}

kova::ui::BrowserOptions addSteamBridgeFunctions(kova::ui::BrowserOptions options) {
    const kova::ui::NativeFunction notBuilt = [](const juce::Array<juce::var>&,
                                                 kova::ui::NativeFunctionCompletion completion) {
        completeError(completion, "not yet built");
    };
    const kova::ui::NativeFunction driverSetup = [](const juce::Array<juce::var>&,
                                                    kova::ui::NativeFunctionCompletion completion) {
        startSteamDriverSetup(completion);
    };
    // Read once, while the options are built: a context changed later does not alter options
    // already handed out.
    if (!SteamworksRuntime::instance().currentContext().updaterAllowed) {
        for (const char* name : {"setAutostart", "getAutostart", "getUpdateStatus", "applyUpdate", "checkForUpdates",
                                 "getInstallHealth", "repairInstall"}) {
            // The names are C strings, so they are wrapped in string_view to compare characters;
            // == on the bare pointers would compare addresses.
            const bool repair = std::string_view(name) == "repairInstall";
            options = std::move(options).withNativeFunction(name, repair ? driverSetup : notBuilt);
        }
    }
    for (const char* name : {"getSteamStatus", "runSteamDriverSetup", "steamCloudStatus", "steamCloudQuitReady",
                             "steamCloudRead", "steamCloudWrite", "steamCloudKeepCopy"}) {
        const std::string_view which(name);
        options = std::move(options).withNativeFunction(
            name, which == "steamCloudQuitReady" ? makeSteamCloudQuitReadyNative()
                  : which == "runSteamDriverSetup" ? driverSetup
                                                   : notBuilt);
    }
    return options;
}

}  // namespace kova::steam
