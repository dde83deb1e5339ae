// Hands meter frames to the message thread one at a time: a frame overtaken by a newer one
// before the message thread got to it is dropped, so a busy page never builds a backlog.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class MeterFrameCoalescer {
public:
    using Receiver = std::function<void(const juce::String&)>;
    using Poster = std::function<bool(std::function<void()>)>;

    static std::shared_ptr<MeterFrameCoalescer> create(Receiver onFrame, Poster poster);

    // Meter thread: keeps `frame` as the newest and makes sure one delivery is queued.
    void offer(juce::String frame);

private:
    MeterFrameCoalescer(Receiver onFrame, Poster poster) : onFrame_(std::move(onFrame)), poster_(std::move(poster)) {}
    void deliver();

    std::weak_ptr<MeterFrameCoalescer> self_;
    Receiver onFrame_;
    Poster poster_;
    std::mutex mutex_;
    juce::String pending_;
    bool hasPending_ = false;
    std::atomic<bool> postInFlight_{false};
};
