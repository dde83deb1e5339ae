#include "app/store/cloud_quit.h"

#include <mutex>

namespace kova::steam {

namespace {

std::mutex& slotMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& slot() {
    static std::function<void()> callback;
    return callback;
}

}  // namespace

void setCloudQuitReadyCallback(std::function<void()> callback) {
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(slotMutex());
        dropped = std::move(slot());
        slot() = std::move(callback);
    }
    // The old callback is destroyed outside the lock: it may own what takes the lock again.
}

std::function<void()> takeCloudQuitReadyCallback() {
    std::lock_guard<std::mutex> lock(slotMutex());
    std::function<void()> callback = std::move(slot());
    slot() = nullptr;
    return callback;
}

}  // namespace kova::steam
