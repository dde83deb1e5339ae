// The graph's source for an input channel: reads the float frames that a capture
// device's thread puts into its byte ring. Consumption is paced to the graph with a
// fractional frame counter and a drift correction; the node keeps a start-up cushion,
// trims a backlog that grew too large and counts underruns. Frames come at the device's
// rate; a converter after the node brings them to the graph rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/core/graph/audio_node.h"
#include "engine/driver/byte_ring.h"

namespace kova {

// What the node reads of a capture: its ring and the stream format the capture thread
// publishes. All pointers refer into the capture object, which outlives the node's use of it.
struct CaptureFeed {
    ByteRing* ring = nullptr;
    const std::atomic<std::uint32_t>* sampleRate = nullptr;
    const std::atomic<std::uint32_t>* channels = nullptr;
    const std::atomic<std::uint32_t>* generation = nullptr;
    const std::atomic<std::uint32_t>* doublePeriodBytes = nullptr;  // two device periods of float frames
    const std::atomic<bool>* recovering = nullptr;  // the stream stopped delivering; null = not known

    bool present() const {
        return ring != nullptr && sampleRate != nullptr && channels != nullptr && generation != nullptr &&
               doublePeriodBytes != nullptr;
    }
};

// The feed of a capture object that publishes these fields (the engine's WasapiCapture);
// an empty feed for null.
template <class Capture>
CaptureFeed captureFeedOf(Capture* capture) {
    if (capture == nullptr) return CaptureFeed{};
    return CaptureFeed{&capture->ring,       &capture->sampleRate,        &capture->channels,
                       &capture->generation, &capture->doublePeriodBytes, &capture->recovering};
}

// A backlog trim cuts a capture ring: rather than step from the frames the reader would
// have read next to those after the cut, the source crosses from the one to the other over
// kCaptureTrimFadeMs, linearly. The old continuation is copied before the cut (the writer may
// reuse its bytes after it), into storage sized once, for the fastest device rate it
// crosses whole; a faster one crosses the first kMaxFadeFrames.
inline constexpr std::uint32_t kCaptureTrimFadeMs = 10;
// A device that stops fades out what it still delivered, and one that starts or comes back
// fades in, each over this long.
inline constexpr std::uint32_t kCaptureLevelFadeMs = 10;
class CaptureTrimFade {
public:
    static constexpr std::uint32_t kMaxFadeFrames = 1920;  // 10 ms at 192 kHz
    static constexpr std::uint32_t kMaxChannels = 16;

    // Control side (or the ring's reader): sizes the storage once.
    void reserve();
    // Before `dropBytes` are cut from the ring's read position by its reader (or the control
    // side while the reader is parked): keeps the frames that would have come next.
    void begin(const ByteRing& ring, std::uint32_t dropBytes, std::uint32_t channels, std::uint32_t rate,
               std::uint32_t generation);
    // The frames read after the cut (interleaved, `channels` each), crossed in place.
    void apply(float* frames, std::uint32_t count, std::uint32_t channels, std::uint32_t generation);
    void cancel() { frames_ = 0; }
    bool active() const { return frames_ != 0; }

private:
    std::vector<float> old_;  // kMaxFadeFrames x kMaxChannels
    std::uint32_t frames_ = 0;  // 0: no crossing
    std::uint32_t done_ = 0;
    std::uint32_t channels_ = 0;
    std::uint32_t generation_ = 0;
};

class CaptureSourceNode final : public AudioNode {
public:
    static constexpr float kMaxDrift = 0.03f;
    static constexpr float kFoldGain = 0.70710677f;
    static constexpr std::uint32_t kMaxCaptureChannels = 16;

    // driftAdjust (may be null) is read every period; written by the render thread itself.
    // An input channel's node fades its device's starts and stops (levelFades); without it
    // the node passes the device's frames exactly.
    CaptureSourceNode(const CaptureFeed& feed, const float* driftAdjust, bool levelFades = false);

    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override;
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override;
    const char* name() const override { return "CaptureSource"; }
    std::uint32_t numInputs() const override { return 0; }

    // A new input device: start over with a fresh cushion, and for two seconds do not count
    // underrun or trim episodes as events. Only while the render thread is parked.
    void setCapture(const CaptureFeed& feed);

    std::uint64_t underrunFrames() const { return underrunFrames_.load(std::memory_order_relaxed); }
    std::uint64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }
    std::uint64_t underrunEvents() const { return underrunEvents_.load(std::memory_order_relaxed); }
    std::uint64_t trimEvents() const { return trimEvents_.load(std::memory_order_relaxed); }
    bool primed() const { return primed_; }
    double fraction() const { return fraction_; }
    std::uint32_t graceFrames() const { return graceFrames_; }
    std::uint32_t lastGeneration() const { return lastGeneration_; }
    // The crossing of a trim, for the release's trim to begin while the node is parked.
    CaptureTrimFade& trimFade() { return trimFade_; }
    bool crossingTrim() const { return trimFade_.active(); }

private:
    // Fades in after a start; fades out to the last frame queued once less than a fade's length
    // is left behind the `n` frames read (`left`), or over them when the stream `stopped`.
    void shapeLevel(std::uint32_t n, std::uint32_t channels, std::uint32_t rate, std::uint32_t left, bool stopped);

    CaptureFeed feed_;
    const float* driftAdjust_;
    std::atomic<std::uint64_t> underrunFrames_{0};
    std::atomic<std::uint64_t> droppedFrames_{0};
    std::atomic<std::uint64_t> underrunEvents_{0};
    std::atomic<std::uint64_t> trimEvents_{0};
    bool underrunLatched_ = false;
    std::uint32_t graceFrames_ = 0;
    bool primed_ = false;
    std::uint32_t lastGeneration_ = 0;
    double fraction_ = 0.0;
    bool levelFades_ = false;
    float resumeGain_ = 1.0f;
    std::vector<float> scratch_;
    CaptureTrimFade trimFade_;
    std::uint32_t channels_ = 2;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t maxBlockFrames_ = 4096;
};

}  // namespace kova
