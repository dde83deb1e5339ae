// A stand-in for the JUCE message thread: posted calls wait in a queue until the test's
// own thread runs them, so callbacks run on one thread, in posting order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kova::test {

class MessageQueue {
public:
    // A poster with the shape of juce::MessageManager::callAsync: false once refusing.
    std::function<bool(std::function<void()>)> poster() {
        return [this](std::function<void()> call) {
            if (refusing.load()) return false;
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::move(call));
            ready_.notify_all();
            return true;
        };
    }

    // Runs posted calls until `done` holds or `timeoutMs` has passed; whether it held.
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (done()) return true;
            std::function<void()> call;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!ready_.wait_until(lock, deadline, [this] { return !calls_.empty(); })) return done();
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            call();
        }
    }

    // Runs whatever is posted during the next `ms` milliseconds.
    void runFor(int ms) {
        runUntil([] { return false; }, ms);
    }

    std::atomic<bool> refusing{false};

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> calls_;
};

}  // namespace kova::test
