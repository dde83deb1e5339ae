/*
 * Keeps one pending frame under a mutex and uses an atomic flag so that a burst of offers shares
 * one posted delivery.
 */
#include "app/bridge/engine_client/meter_frame_coalescer.h"

std::shared_ptr<MeterFrameCoalescer> MeterFrameCoalescer::create(Receiver onFrame, Poster poster) {
    std::shared_ptr<MeterFrameCoalescer> made(new MeterFrameCoalescer(std::move(onFrame), std::move(poster)));
    // Weak, so the object does not keep itself alive; the posted call holds the strong reference.
    made->self_ = made;
    return made;
}

void MeterFrameCoalescer::offer(juce::String frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = std::move(frame);
        hasPending_ = true;
    }
    if (postInFlight_.exchange(true)) return;  // the queued call takes this newer frame
    std::shared_ptr<MeterFrameCoalescer> strong = self_.lock();
    // A refused post leaves the frame pending for the next offer to deliver.
    if (!poster_ || !strong || !poster_([strong] { strong->deliver(); })) postInFlight_.store(false);
}

void MeterFrameCoalescer::deliver() {
    // Cleared before the frame is taken: a frame offered after that posts its own delivery instead
    // of waiting for a later offer.
    postInFlight_.store(false);
    juce::String frame;
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hasPending_) {
            frame = std::move(pending_);
            pending_ = {};
            hasPending_ = false;
            taken = true;
        }
    }
    if (taken && onFrame_) onFrame_(frame);
}
