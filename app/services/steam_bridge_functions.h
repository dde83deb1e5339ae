// The store edition's set of native functions, until the store integration is built: they
// answer that they are not built yet, except the page's report that its cloud settings are
// flushed before a quit and the driver setup ("runSteamDriverSetup", and "repairInstall" where
// the store manages updates).
#pragma once

#include <functional>

#include "app/store/steamworks_runtime.h"
#include "kova/web/web_browser_options.h"

namespace kova::steam {

// The store-edition functions: when updates are not allowed, the store's setAutostart,
// getAutostart, getUpdateStatus, applyUpdate, checkForUpdates, getInstallHealth and
// repairInstall; in every edition getSteamStatus, runSteamDriverSetup, steamCloudStatus,
// steamCloudQuitReady, steamCloudRead, steamCloudWrite and steamCloudKeepCopy.
kova::ui::BrowserOptions addSteamBridgeFunctions(kova::ui::BrowserOptions options);

// steamCloudQuitReady: takes the cloud-quit-ready handler out of its slot, answers {"ok":true}
// and hands the handler to `post` (JUCE's message thread unless a test gives its own).
using MessagePoster = std::function<bool(std::function<void()>)>;
kova::ui::NativeFunction makeSteamCloudQuitReadyNative(MessagePoster post = {});

}  // namespace kova::steam
