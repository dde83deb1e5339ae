// What one control-side command costs the audio: a watcher thread that notes, while armed,
// every span in which the render thread stayed parked (from its phase word: the first
// acknowledgement to the first pass after the release) and the longest time the gate waited
// for an acknowledgement (the peak of the "graphMutationWaitMs" gauge, finer than a ms).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova::bench {

struct ParkFigures {
    std::vector<double> parkedUs;  // one entry per park, in order
    double longestAckWaitUs = 0.0;

    double totalParkedUs() const { return std::accumulate(parkedUs.begin(), parkedUs.end(), 0.0); }
    double longestParkUs() const { return parkedUs.empty() ? 0.0 : *std::max_element(parkedUs.begin(), parkedUs.end()); }
};

class ParkWatch {
public:
    explicit ParkWatch(const Engine::Impl& impl) : impl_(impl) {}
    ~ParkWatch() { finish(); }
    ParkWatch(const ParkWatch&) = delete;
    ParkWatch& operator=(const ParkWatch&) = delete;

    // Starts watching afresh, once the render thread has left the park of an earlier command
    // (it sees its release only at its next 1 ms look; at most 5 s).
    void arm() {
        finish();
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
        while (impl_.renderPhase.load(std::memory_order_relaxed) == 2 && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        figures_ = {};
        stopping_.store(false);
        watcher_ = std::thread([this] { watch(); });
    }
    // Stops once the render thread has left a park still under way (at most 5 s later).
    ParkFigures finish() {
        stopping_.store(true);
        if (watcher_.joinable()) watcher_.join();
        return figures_;
    }

private:
    using Clock = std::chrono::steady_clock;
    static double usBetween(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::micro>(to - from).count();
    }

    void watch() {
        bool parked = false;
        bool waiting = false;
        Clock::time_point parkedAt{};
        Clock::time_point waitAt{};
        Clock::time_point stopSeen = Clock::time_point::max();
        for (;;) {
            const Clock::time_point now = Clock::now();
            const bool isWaiting = impl_.mutationWaitStart.load(std::memory_order_relaxed) != 0;
            if (isWaiting && !waiting) waitAt = now;
            if (!isWaiting && waiting) figures_.longestAckWaitUs = std::max(figures_.longestAckWaitUs, usBetween(waitAt, now));
            waiting = isWaiting;
            const bool isParked = impl_.renderPhase.load(std::memory_order_relaxed) == 2;
            if (isParked && !parked) parkedAt = now;
            if (!isParked && parked) figures_.parkedUs.push_back(usBetween(parkedAt, now));
            parked = isParked;
            if (stopping_.load()) {
                if (stopSeen == Clock::time_point::max()) stopSeen = now;
                if ((!parked && !waiting) || now - stopSeen > std::chrono::seconds(5)) return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    const Engine::Impl& impl_;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
    ParkFigures figures_;
};

}  // namespace kova::bench
