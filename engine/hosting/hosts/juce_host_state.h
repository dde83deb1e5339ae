// The message thread host's private state, shared by its lifecycle and its VST3 operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <juce_audio_processors/juce_audio_processors.h>

namespace kova {

struct JuceHostState {
    std::thread thread;
    std::atomic<bool> ready{false};
    std::atomic<bool> running{false};
    std::atomic<bool> failed{false};
    std::atomic<std::thread::id> messageThread{};
    // Plug-in code on the message thread did not answer in time: nothing posted would run,
    // so waits are refused at once from then on and a stop does not wait for the thread.
    std::atomic<bool> wedged{false};
    std::unique_ptr<juce::AudioPluginFormatManager> formatManager;  // message thread only

    // Posted work that has not run yet. Each entry runs exactly once: its work on the message
    // thread, or its abandon step when the loop ends first.
    struct Posted {
        std::function<void()> work;
        std::function<void()> abandon;
    };
    std::mutex postMutex;
    bool accepting = false;  // refused once a stop has begun or the loop has ended
    // The dispatch loop runs, so its message manager lives: a stop request may be posted.
    bool dispatching = false;
    std::uint64_t nextTicket = 1;
    std::map<std::uint64_t, Posted> posted;

    bool onMessageThread() const { return messageThread.load() == std::this_thread::get_id(); }
    // Posts `work`; false (nothing will run) when the message thread takes no more work.
    bool post(std::function<void()> work, std::function<void()> abandon);
    // Runs `work` on the message thread and waits without a limit; inline when called there.
    // False at once once the thread is wedged.
    // False when the message thread did not take it or ended before running it. Rethrows
    // what `work` threw. `logWhileBlocked` writes a line every 2 s of waiting.
    bool runAndWait(const std::function<void()>& work, bool logWhileBlocked);
};

}  // namespace kova
