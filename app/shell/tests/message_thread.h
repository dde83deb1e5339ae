// The test's thread as JUCE's message thread: a message manager for the test's life, and a
// pump that dispatches what JUCE's event loop has (posted calls and descriptor callbacks).
#pragma once

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <thread>

namespace juce {
// JUCE's own Linux dispatch step (what its modal loops call), not in a public header.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace kova::test {

class MessageThread {
public:
    // Dispatches until `done` holds or `timeoutMs` passed; whether it held.
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (juce::dispatchNextMessageOnSystemQueue(true)) {
                if (done()) return true;
            }
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void runFor(int ms) { runUntil([] { return false; }, ms); }

private:
    juce::ScopedJuceInitialiser_GUI juce_;
};

}  // namespace kova::test
