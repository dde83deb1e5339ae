// Waits, generously, until a condition holds: a loaded machine only slows a test down.
#pragma once

#include <chrono>
#include <thread>

namespace kova::test {

template <typename Condition>
bool eventually(Condition done, int timeoutMs = 60000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kova::test
