#include "app/store/cloud_quit.h"

#include <mutex>

namespace kova::steam {

namespace {

std::mutex& slotMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& slot() {
    static std::function<void()> handler;
    return handler;
}

}  // namespace

void setCloudQuitReadyHandler(std::function<void()> handler) {
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(slotMutex());
        dropped = std::move(slot());
        slot() = std::move(handler);
    }
    // The old handler is destroyed outside the lock: it may own what takes the lock again.
}

std::function<void()> takeCloudQuitReadyHandler() {
    std::lock_guard<std::mutex> lock(slotMutex());
    std::function<void()> handler = std::move(slot());
    slot() = nullptr;
    return handler;
}

}  // namespace kova::steam
