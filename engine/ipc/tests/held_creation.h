// What a test's fake hosted plug-in consults: whether its state save or apply fails, how
// often it was made, and a gate that holds its creation until the test lets it go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kova::test {

struct HeldCreation {
    std::atomic<bool> saveFails{false};
    std::atomic<bool> applyRefused{false};
    std::atomic<int> created{0};

    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Counts one creation, then (with `gated`) waits while creation is held.
    void enterCreation(bool gated = true) {
        created.fetch_add(1);
        if (!gated) return;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !holding_; });
    }
    // Waits until a creation has begun; false after a minute without one.
    bool waitForCreation() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (created.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return created.load() != 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
};

}  // namespace kova::test
