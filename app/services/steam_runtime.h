// The store edition as the bridge sees it, until the store integration is built: a runtime
// context a test sets (standalone by default) and the store set of native functions, which
// answer that they are not built yet.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>

#include "kova/web/web_browser_options.h"

namespace kova::steam {

enum class RuntimeKind : juce::uint32 { unresolved = 0, standalone = 1, steam = 2, steam_unavailable = 3 };

struct RuntimeContext {
    RuntimeKind kind = RuntimeKind::standalone;
    bool steamManaged = false;
    bool steamAvailable = false;
    bool updaterAllowed = true;
    bool cloudAllowed = false;
};

class SteamworksRuntime {
public:
    static SteamworksRuntime& instance();

    // A copy of the context; each call is counted.
    RuntimeContext snapshot();
    int snapshotCount() const { return snapshots_.load(); }
    // The same context as the store integration reads it itself, not counted.
    RuntimeContext currentContext();

    // Test script: the context snapshots answer from now on; the count starts over.
    void setContextForTests(const RuntimeContext& context);

private:
    std::mutex mutex_;
    RuntimeContext context_;
    std::atomic<int> snapshots_{0};
};

// The store-edition functions: when updates are not allowed, the store's setAutostart,
// getAutostart, getUpdateStatus, applyUpdate, checkForUpdates, getInstallHealth and
// repairInstall; in every edition getSteamStatus, runSteamDriverSetup, steamCloudStatus,
// steamCloudQuitReady, steamCloudRead, steamCloudWrite and steamCloudKeepCopy.
kova::ui::BrowserOptions addSteamBridgeFunctions(kova::ui::BrowserOptions options);

}  // namespace kova::steam
