// The graph's end point towards a hardware output. It converts the graph-rate block to
// the device rate with a boundary resampler whose ratio a drift servo nudges, applies the
// gate's fade gain, queues the frames in a ring of its own and moves as much of the ring
// into the device buffer as the device accepts. It trims a backlog with a crossfade,
// primes a nearly empty device buffer with silence, counts dropped frames and watches
// for large sample-to-sample steps in what it writes.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/core/graph/audio_node.h"
#include "kova/platform/base.h"

struct SRC_STATE_tag;

namespace kova {

// Steps above 0.25 between consecutive written samples, over every sink of the process,
// and the largest such step; the statistics window takes both by exchange.
inline std::atomic<std::uint32_t> sinkWindowSteps{0};
inline std::atomic<float> sinkWindowLargestStep{0.0f};

// The device stream a sink writes to.
class SinkOutput {
public:
    virtual ~SinkOutput() = default;
    virtual std::uint32_t bufferFrames() const = 0;
    virtual std::uint32_t sampleRate() const = 0;
    virtual std::uint32_t channels() const = 0;
    // Render thread: frames the device takes now, and the write of interleaved frames.
    virtual std::uint32_t writableFrames() = 0;
    virtual bool write(const float* frames, std::uint32_t count) = 0;
};

// Any stream object with these five operations (the engine's WasapiOutput).
template <class Output>
class SinkOutputOf final : public SinkOutput {
public:
    explicit SinkOutputOf(Output* output) : output_(output) {}
    std::uint32_t bufferFrames() const override { return output_ != nullptr ? output_->bufferFrames() : 0u; }
    std::uint32_t sampleRate() const override { return output_ != nullptr ? output_->sampleRate() : 0u; }
    std::uint32_t channels() const override { return output_ != nullptr ? output_->channels() : 0u; }
    std::uint32_t writableFrames() override { return output_ != nullptr ? output_->writableFrames() : 0u; }
    bool write(const float* frames, std::uint32_t count) override {
        return output_ != nullptr && output_->write(frames, count);
    }

private:
    Output* output_;
};

// Engine fields a sink shares. Every pointer may be null; the gains then count as 1.0 and
// the fresh flag as set. The sink accesses them atomically.
struct SinkLinks {
    std::uint64_t* dropFramesCounter = nullptr;
    std::uint64_t* dropEventsCounter = nullptr;
    float* targetGain = nullptr;   // the gain the sink ramps towards (the gate's fade)
    float* currentGain = nullptr;  // the gain reached, written back after every block
    platform::HANDLE fadeEvent = nullptr;  // signalled when the target is 0 and the gain reached it
    bool* freshFlag = nullptr;     // application audio flows: priming is allowed
    // Primes again whenever the device has played everything (a bus device between sounds), so
    // that a sound that starts does not trickle into an empty device a short period at a time.
    bool reprimeWhenDry = false;
};

class WasapiSinkNode final : public AudioNode {
public:
    static constexpr float kGainStep = 1.0f / 256.0f;
    static constexpr float kStepThreshold = 0.25f;
    static constexpr std::uint32_t kFramesSinceResetCap = 4294901760u;  // 2^32 - 65536
    // A reprimed sink primes again for a sound after this much silence.
    static constexpr std::uint32_t kResumeAfterSilentFrames = 480;
    // Passes without input a fade waits for its next block before it fades the ring's tail.
    static constexpr std::uint32_t kFadePatiencePasses = 8;

    // `output` must outlive the node.
    WasapiSinkNode(SinkOutput* output, const SinkLinks& links);
    template <class Output>
        requires(!std::is_base_of_v<SinkOutput, Output>)
    WasapiSinkNode(Output* output, const SinkLinks& links)
        : WasapiSinkNode(static_cast<SinkOutput*>(nullptr), links) {
        ownedOutput_ = std::make_unique<SinkOutputOf<Output>>(output);
        output_ = ownedOutput_.get();
    }
    ~WasapiSinkNode() override;

    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override;
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override;
    void release() override;
    // Control side, while the render thread is parked: the device stream was opened anew (a
    // lost device back). What the ring held was the old stream's: it goes, and the next sound
    // is primed and fades in from silence. A prepare that finds new sizes does the same.
    void restartForNewStream();
    const char* name() const override { return "WasapiSink"; }
    // What the device could not take yet goes to it as its room frees, frames due or not.
    bool servicedWithoutFrames() const override { return true; }
    // The converter still holds the end of a sound that stopped.
    bool holdsTail() const override { return converterTail_ != 0; }
    // Input frames of silence that bring out all the converter holds back (0 without one).
    std::uint32_t tailFrames() const { return converterTailFrames_; }
    // Render thread, before process: whether a period without input frames means the sound
    // ended (true unless told otherwise), after which the converter plays out what it holds.
    void setInputEnded(bool ended) { inputEnded_ = ended; }
    std::uint32_t numInputs() const override { return 1; }
    std::uint32_t numOutputs() const override { return 0; }

    // Control side, while the render thread is parked: the next prime puts at most 20 ms of
    // silence ahead of the first block, the rest of the device's buffer filled by the audio.
    void primeShortly() { shortPrime_.store(true, std::memory_order_release); }
    // Control side, while the render thread is parked and the speaker silent: what the graph
    // still holds of the time before the park ahead of the sink (`graphFrames`, the master
    // limiter's lookahead) and what the converter holds back stay silent, and the fade-in
    // starts behind them, with what the graph renders after the park.
    void holdSilentAhead(std::uint32_t graphFrames) { silentAhead_.store(graphFrames + 1u, std::memory_order_release); }
    // Control side, before a fade whose stream is then replaced: the blocks after the fade are
    // not for this stream. The last `frames` of them (the next stream's buffer) are kept for
    // the next one, which starts with them as its cushion, the sound fading in where the fade
    // left it, instead of with silence; they go to the device once the gain rises again.
    void holdForNextStream(std::uint32_t frames) { holdNext_.store(std::max(frames, 1u), std::memory_order_release); }
    // What is kept for the next stream.
    std::uint32_t heldFrames() const { return heldFrames_; }
    // What the ring still holds for the device ahead of a finished fade's silence, as of the
    // last call, for other threads.
    std::uint32_t pendingFrames() const { return pendingFrames_.load(std::memory_order_acquire); }
    // Read by the render thread and the statistics.
    std::uint32_t fill() const { return fill_; }
    std::uint32_t ringFrames() const { return ringFrames_; }
    std::uint32_t readIndex() const { return readIndex_; }
    std::uint32_t writeIndex() const { return writeIndex_; }
    std::uint64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }
    std::uint64_t trimmedFrames() const { return trimmedFrames_.load(std::memory_order_relaxed); }
    std::uint64_t trimEvents() const { return trimEvents_.load(std::memory_order_relaxed); }
    std::uint32_t framesSinceReset() const { return framesSinceReset_; }
    bool hasConverter() const { return converter_ != nullptr; }
    double baseRatio() const { return baseRatio_; }
    double currentRatio() const { return currentRatio_; }
    double fillEma() const { return fillEma_; }
    bool primePending() const { return primePending_; }
    std::uint32_t deviceRate() const { return deviceRate_; }
    std::uint32_t deviceBufferFrames() const { return deviceBufferFrames_; }

    // Test hooks: the next prepare finds no converter, or no converter buffer.
    enum class ConverterFault { None, CreateFails, BufferFails };
    static void injectConverterFaultForTesting(ConverterFault fault);

private:
    void drainToDevice();
    void latencyTrim();
    // Removes n frames from the read side with an equal-power crossfade into what stays.
    void dropOldest(std::uint32_t n, bool trim);
    void countDrop(std::uint64_t frames);
    // Fades the last `frames` stored frames down to silence, in place.
    void fadeRingTail(std::uint32_t frames);
    // Whether the block holds anything but silence (always true unless the sink reprimes).
    bool hasSound(const float* block, std::uint32_t frames) const;
    // A fade to silence ends by the `fadeFrames`-th frame; what follows it is stored as silence.
    void store(const float* block, std::uint32_t frames, std::uint32_t fadeFrames, float target, float& gain);
    void publishPending();
    // After a restart: how many frames of the coming output are silence ahead of the sound.
    void holdGainUntilSound(const float* block, std::uint32_t frames);
    void fadeEnd(float target);
    // Frames after a fade kept for the next stream.
    void storeHeld(const float* block, std::uint32_t frames);
    // The kept frames into the ring, fading in from silence; `gain` is where the fade-in got to.
    void placeHeld(float& gain);
    std::uint32_t deviceQueued(std::uint32_t bufferFrames);

    SinkOutput* output_;
    std::unique_ptr<SinkOutput> ownedOutput_;
    SinkLinks links_;

    std::uint32_t channels_ = 0;
    std::uint32_t maxBlockFrames_ = 0;
    std::uint32_t graphRate_ = 0;
    std::uint32_t deviceRate_ = 0;
    std::uint32_t deviceBufferFrames_ = 0;
    bool prepared_ = false;

    std::vector<float> ring_;
    std::vector<float> linear_;
    std::uint32_t ringFrames_ = 0;
    std::uint32_t fill_ = 0;
    std::uint32_t readIndex_ = 0;
    std::uint32_t writeIndex_ = 0;
    std::atomic<std::uint64_t> droppedFrames_{0};
    std::uint32_t framesSinceReset_ = 0;
    std::atomic<std::uint64_t> trimmedFrames_{0};
    std::atomic<std::uint64_t> trimEvents_{0};

    double baseRatio_ = 1.0;
    std::uint32_t maxOut_ = 0;
    SRC_STATE_tag* converter_ = nullptr;
    std::vector<float> converterBuffer_;
    std::uint32_t converterFrames_ = 0;
    std::vector<float> silence_;       // maxBlockFrames x channels of zeros, for the tail
    std::uint32_t converterTailFrames_ = 0;
    std::uint32_t converterTail_ = 0;  // input frames of silence still to run through
    bool awaitingSound_ = false;       // after a restart: the fade-in starts with the first sound
    std::uint32_t gainHoldFrames_ = 0;  // frames stored before it, whose gain stays
    bool inputEnded_ = true;
    double currentRatio_ = 1.0;
    double fillEma_ = -1.0;
    bool primePending_ = false;

    float lastFrame_[8] = {};
    bool haveLastFrame_ = false;
    std::uint32_t silentFrames_ = 0;
    std::uint32_t passesWithoutInput_ = 0;  // in a row, while a fade waits for its next block
    std::atomic<bool> shortPrime_{false};
    std::atomic<std::uint32_t> holdNext_{0};  // holdForNextStream's frames; 0 while not asked
    std::vector<float> held_;       // the frames kept for the next stream, a ring of ringFrames_
    std::uint32_t heldFrames_ = 0;  // how many of its last frames count
    std::uint32_t heldWrite_ = 0;
    float lastTarget_ = 1.0f;  // the target gain the last pass read
    std::atomic<std::uint32_t> silentAhead_{0};  // holdSilentAhead's frames + 1; 0 for none
    std::uint32_t zeroTail_ = 0;  // the ring's last frames stored at gain 0
    std::atomic<std::uint32_t> pendingFrames_{0};  // fill_ after the last process  // frames of silence stored last, up to kResumeAfterSilentFrames
};

}  // namespace kova
