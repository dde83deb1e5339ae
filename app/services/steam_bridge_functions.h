// The store edition's set of native functions, until the store integration is built: they
// answer that they are not built yet.
#pragma once

#include "app/store/steamworks_runtime.h"
#include "kova/web/web_browser_options.h"

namespace kova::steam {

// The store-edition functions: when updates are not allowed, the store's setAutostart,
// getAutostart, getUpdateStatus, applyUpdate, checkForUpdates, getInstallHealth and
// repairInstall; in every edition getSteamStatus, runSteamDriverSetup, steamCloudStatus,
// steamCloudQuitReady, steamCloudRead, steamCloudWrite and steamCloudKeepCopy.
kova::ui::BrowserOptions addSteamBridgeFunctions(kova::ui::BrowserOptions options);

}  // namespace kova::steam
