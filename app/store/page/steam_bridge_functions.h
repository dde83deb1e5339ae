// The store edition's native functions, added after the application's own: when the store
// manages updates, its forms of setAutostart, getAutostart, getUpdateStatus, applyUpdate,
// checkForUpdates, getInstallHealth and repairInstall replace the application's; in every
// edition getSteamStatus, runSteamDriverSetup and the five cloud settings functions.
#pragma once

#include "app/store/page/cloud_natives.h"
#include "app/store/steamworks_runtime.h"
#include "kova/web/web_browser_options.h"

namespace kova::steam {

kova::ui::BrowserOptions addSteamBridgeFunctions(kova::ui::BrowserOptions options);

}  // namespace kova::steam
