// Converts a stream from its own sample rate to another with libsamplerate's fastest sinc
// converter, optionally with a small drift correction. A FIFO lets a varying number of
// input frames per period yield the frames the consumer asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/core/graph/audio_node.h"

struct SRC_STATE_tag;

namespace kova {

struct SpareConverterState;

class SrcNode final : public AudioNode {
public:
    // Corrections of this magnitude or more are taken for garbage and ignored.
    static constexpr float kMaxDrift = 0.03f;

    // driftAdjust, when given, is read every period (render thread) and scales the ratio by
    // (1 + drift); with it the node converts even between equal rates.
    SrcNode(std::uint32_t inRate, std::uint32_t outRate, const float* driftAdjust = nullptr);
    ~SrcNode() override;

    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override;
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override;
    // The same, but a block it would only copy (equal rates, nothing to steer) is handed on:
    // out.data becomes the input's data.
    void processHandingOn(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount);
    void release() override;
    // Back to the state a prepare with the same format leaves, keeping the converter and the
    // buffers: nothing is read from them before it is written again.
    bool restart();
    // The same two steps apart, for a feed made ready while another one plays: prepare and
    // restart without their log line, and the line they would have written.
    bool prepareQuietly(std::uint32_t maxBlockFrames, std::uint32_t channels);
    bool rewind();
    // Whether the converter has converted nothing since it was made or rewound: it is already
    // where a rewind would put it. Read by the control side while the render thread may convert.
    bool isFresh() const { return converter_ != nullptr && fresh_.load(std::memory_order_relaxed); }
    void logInitialized() const;
    const char* name() const override { return "SRC"; }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const override;

    // From here on the node takes its input's rate from inputRateReport(), which the source
    // ahead of it sets for each block: a block at a new rate is converted at that rate, the
    // converter's history and queue reset before it. Call before prepare.
    void followInputRate() { follows_ = true; }
    bool followsInputRate() const { return follows_; }
    std::uint32_t* inputRateReport() { return &reportedRate_; }
    // A following node with nothing to convert (its stream at the output rate) holds no
    // converter state: prepare makes one only when the rate expected here differs. A stream
    // at another rate takes the spare's state over on the render thread (readyFor); without
    // one its source waits for the next build, which makes the state.
    void expectInputRate(std::uint32_t rate) { expectedRate_ = rate; }
    void setSpare(SpareConverterState* spare) { spare_ = spare; }
    // Render thread: whether a block at `rate` can be converted now (taking the spare's state
    // when that is what it needs). Swaps pointers only.
    bool readyFor(std::uint32_t rate);

    bool isPassThrough() const { return inRate_ == outRate_ && driftAdjust_ == nullptr && !follows_; }
    bool hasConverter() const { return converter_ != nullptr; }
    std::uint32_t inRate() const { return inRate_; }
    std::uint32_t outRate() const { return outRate_; }
    std::uint32_t channels() const { return channels_; }
    std::uint32_t maxBlockFrames() const { return maxBlockFrames_; }
    const float* driftAdjust() const { return driftAdjust_; }
    std::uint32_t carryFrames() const { return carryFrames_; }
    std::uint32_t fifoFill() const { return fill_; }
    std::uint32_t fifoFrames() const { return fifoFrames_; }
    std::uint32_t outFrames() const { return outFrames_; }
    // The ratio the last conversion used (0 before any).
    double lastRatio() const { return lastRatio_; }

private:
    bool setUp(std::uint32_t maxBlockFrames, std::uint32_t channels, bool announce);
    bool needsNoState() const {
        return follows_ && driftAdjust_ == nullptr && inRate_ == outRate_ && expectedRate_ == outRate_;
    }
    void takeStateFrom(SrcNode& other);
    void run(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount, bool handOn);
    void takeInputRate(std::uint32_t rate);

    std::uint32_t inRate_;
    std::uint32_t outRate_;
    const float* driftAdjust_;
    std::uint32_t channels_ = 2;
    std::uint32_t maxBlockFrames_ = 4096;
    SRC_STATE_tag* converter_ = nullptr;

    std::vector<float> carry_;      // 2 x maxBlockFrames frames not yet consumed
    std::uint32_t carryFrames_ = 0;
    std::vector<float> assembly_;   // carry followed by the new input, 3 x maxBlockFrames
    std::vector<float> fifo_;       // converted frames waiting for output
    std::uint32_t fifoFrames_ = 0;
    std::uint32_t readIndex_ = 0;
    std::uint32_t fill_ = 0;
    std::vector<float> converted_;  // one conversion's output
    std::uint32_t outFrames_ = 0;
    double lastRatio_ = 0.0;
    std::atomic<bool> fresh_{false};
    bool follows_ = false;
    std::uint32_t reportedRate_ = 0;  // 0: nothing reported
    std::uint32_t expectedRate_ = 0;
    SpareConverterState* spare_ = nullptr;
};

// One converter state made off the real-time thread for the first application cable whose
// stream leaves the graph rate before a build could make its own; the control side makes the
// next while the render thread is parked.
struct SpareConverterState {
    SrcNode holder{44100, 48000};
    std::atomic<bool> taken{false};
};

}  // namespace kova
