#include "app/store/steamworks_runtime.h"

#include <string>

#include "kova/platform/world.h"

namespace kova::steam {

SteamworksRuntime& SteamworksRuntime::instance() {
    static SteamworksRuntime runtime;
    return runtime;
}

SteamworksRuntime::SteamworksRuntime() : context_(detect()) {}

RuntimeContext SteamworksRuntime::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++snapshots_;
    return context_;
}

RuntimeContext SteamworksRuntime::currentContext() {
    std::lock_guard<std::mutex> lock(mutex_);
    return context_;
}

void SteamworksRuntime::initialise() { ++initialised_; }

void SteamworksRuntime::shutdown() { ++shutdowns_; }

void SteamworksRuntime::redetectForTesting() {
    RuntimeContext fresh = detect();
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = fresh;
}

void SteamworksRuntime::setContextForTests(const RuntimeContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = context;
    snapshots_ = 0;
}

RuntimeContext SteamworksRuntime::detect() {
    const std::string word = platform::worldPolicy("store-runtime");
    RuntimeContext context{RuntimeKind::unresolved, false, false, false, false};
    if (word.empty() || word == "standalone") {
        context.kind = RuntimeKind::standalone;
        context.updaterAllowed = true;
    } else if (word == "steam") {
        // The session is taken as running: the store client started the product.
        context.kind = RuntimeKind::steam;
        context.steamManaged = context.steamAvailable = context.cloudAllowed = true;
    } else if (word == "steam_unavailable") {
        context.kind = RuntimeKind::steam_unavailable;
        context.steamManaged = true;
    }
    return context;
}

}  // namespace kova::steam
