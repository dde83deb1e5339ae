// The meter subscription: one pipe connection of its own on which the engine pushes meter
// frames after "subscribeMeters". Re-subscribes when frames stop for 4 s; a real refusal
// ends it for the life of the object. Never starts the engine.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "app/bridge/engine_client/meter_frame_coalescer.h"
#include "kova/platform/pipes/named_pipe.h"

class MeterStream : private juce::Thread {
public:
    MeterStream();
    ~MeterStream() override;

    // Delivers frames through juce::MessageManager::callAsync, or `poster` when given.
    void start(std::function<void(const juce::String&)> onFrame, MeterFrameCoalescer::Poster poster = {});
    void setActive(bool on);
    bool isRefused() const { return refused_.load(); }
    bool isSubscribed() const { return subscribed_.load(); }
    void stop();

private:
    void run() override;
    bool subscribe();
    void closePipe();

    kova::platform::PipeClient pipe_;
    std::mutex coalescerMutex_;  // start and the meter thread
    std::shared_ptr<MeterFrameCoalescer> coalescer_;
    std::atomic<bool> active_{false};
    std::atomic<bool> subscribed_{false};
    std::atomic<bool> refused_{false};  // read on the message thread, set on the meter thread
    std::atomic<bool> reconnectNow_{false};
    bool attemptedBefore_ = false;
    juce::uint32 lastAttemptMs_ = 0;
    std::mutex openMutex_;  // an open and a close from the message thread never overlap
    juce::WaitableEvent wake_;
};
