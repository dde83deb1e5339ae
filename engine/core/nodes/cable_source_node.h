// The graph's source for an application cable: reads what a playback application plays
// into the cable from the cable's render ring, decodes the ring's sample format to float
// and maps its channels onto the graph's. Frames come at the stream's own rate; a
// converter after the node brings them to the graph rate when the two differ.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/graph/audio_node.h"
#include "engine/core/nodes/converter_node.h"
#include "engine/driver/cable_shared_header.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/render_ring.h"
#include "engine/driver/shared_fields.h"

namespace kova {

// Weight of each folded channel when a stream has more channels than the graph.
inline constexpr float kFoldGain = 0.70710677f;

// Decodes `frames` frames of `format` starting at ring offset `offset` (wrapping at
// ringSize) into `out`, mapping the stream's channels onto `outChannels`. Real-time safe.
void decodeCableFrames(const std::uint8_t* ring, std::uint32_t ringSize, std::uint32_t offset,
                       const RingFormat& format, std::uint32_t frames, float* out, std::uint32_t outChannels);

// A reader the control side moved ahead while the render thread was parked (a
// realignment that drops what queued up): the cable's source crosses from the frames it
// would have read next to those at the new place over kReaderJumpFadeMs, linearly, rather
// than stepping from one to the other. Written under the park, read by the render thread.
inline constexpr std::uint32_t kReaderJumpFadeMs = 10;
struct ReaderJump {
    std::uint32_t generation = 0;  // the stream the jump belongs to; 0: none pending
    std::int64_t from = 0;         // where the reader stood
    std::int64_t to = 0;           // where it was placed
};

class ShmSourceNode final : public AudioNode {
public:
    // The driver link must outlive the node and keep the cable mapped while it is prepared.
    ShmSourceNode(const DriverIpc* driver, std::uint32_t cable) : driver_(driver), cable_(cable) {}

    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override;
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override;
    void release() override;
    const char* name() const override { return "ShmSource"; }
    // A period of no frames still takes a new stream over and places the reader.
    bool servicedWithoutFrames() const override { return true; }
    // It decodes (or, when the read cannot be committed, silences) every frame it delivers.
    bool writesEveryOutputSample() const override { return true; }
    std::uint32_t numInputs() const override { return 0; }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const override {
        regions.push_back(ResidentRegion{this, sizeof(*this)});
    }

    // One period through a chosen field accessor (tests interpose on single operations).
    template <class Fields>
    void processWith(Fields& fields, AudioBlock& out);

    // The cable's jump record, which outlives the node (null: every jump steps).
    void setReaderJump(ReaderJump* jump) { jump_ = jump; }
    // Where the node reports the stream rate of each block it delivers (null: nowhere): the
    // converter after it takes a new stream's rate from its first block.
    void setStreamRateReport(std::uint32_t* report) { rateReport_ = report; }
    // The converter after it (null: none): a stream at a rate it cannot convert yet stays in
    // the ring, read from its first frame once it can, never played at another rate's pitch.
    void setStreamConverter(SrcNode* converter) { converter_ = converter; }
    bool crossingJump() const { return fadeFrames_ != 0; }

    std::uint32_t cable() const { return cable_; }
    std::uint32_t ringSize() const { return ringSize_; }
    bool prepared() const { return header_ != nullptr; }

private:
    template <class Fields>
    void refreshRingSize(Fields& fields);

    const DriverIpc* driver_;
    std::uint32_t cable_;
    CableSharedHeader* header_ = nullptr;
    const std::uint8_t* ring_ = nullptr;
    std::uint32_t ringSize_ = 0;
    std::uint32_t ringLimit_ = 0;  // bytes from the ring's start to the end of the mapping
    std::uint32_t channels_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t maxBlockFrames_ = 0;
    // The crossing of a jump: the old continuation's next byte and how far the fade has come.
    ReaderJump* jump_ = nullptr;
    std::uint32_t* rateReport_ = nullptr;
    SrcNode* converter_ = nullptr;
    std::uint32_t fadeGeneration_ = 0;
    std::int64_t fadeFrom_ = 0;
    std::uint32_t fadeFrames_ = 0;  // 0: no crossing
    std::uint32_t fadeDone_ = 0;
    std::vector<float> fadeScratch_;  // maxBlockFrames x channels, sized at prepare
};

template <class Fields>
void ShmSourceNode::refreshRingSize(Fields& fields) {
    const std::uint32_t size = fields.load(header_->renderRingSize);
    // A size that would reach past the mapping, or split the ring's 8-byte grid, is not
    // taken: reading there would leave the shared block.
    if (size != 0 && size != ringSize_ && size <= ringLimit_ && size % 8 == 0) ringSize_ = size;
}

template <class Fields>
void ShmSourceNode::processWith(Fields& fields, AudioBlock& out) {
    std::uint32_t want = out.frames;
    out.frames = 0;
    if (header_ == nullptr || ring_ == nullptr || channels_ == 0) return;
    if (out.data == nullptr || out.channels != channels_) return;
    refreshRingSize(fields);

    const RingFormat format = effectiveRenderFormat(header_);
    const bool usable = format.usable();
    if (usable && converter_ != nullptr && !converter_->readyFor(format.sampleRate)) return;
    const std::uint32_t frameBytes = usable ? format.frameBytes() : 1u;
    RenderReadWindow window;
    if (!openRenderRead(fields, header_, ringSize_, frameBytes, window)) return;
    if (!usable) return;
    // A zero-frame period (one that only drains the outputs) still places the reader, but takes
    // nothing: the frame the rate rounding below would add has no consumer and would be lost.
    if (want == 0) return;

    if (format.sampleRate != 0 && sampleRate_ != 0 && format.sampleRate != sampleRate_) {
        want = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(format.sampleRate) * want / sampleRate_ + 1u, maxBlockFrames_));
    } else {
        want = std::min(want, maxBlockFrames_);
    }
    if (window.available < static_cast<std::int64_t>(frameBytes)) return;
    const std::uint64_t whole = static_cast<std::uint64_t>(window.available) / frameBytes;
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, want));
    if (n == 0) return;

    const std::int64_t bytes = static_cast<std::int64_t>(n) * frameBytes;
    if (rateReport_ != nullptr && format.sampleRate != 0) *rateReport_ = format.sampleRate;
    if (jump_ != nullptr && jump_->generation != 0) {
        if (jump_->generation == window.generation && jump_->to == window.position && jump_->from < jump_->to &&
            format.sampleRate != 0) {
            fadeGeneration_ = window.generation;
            fadeFrom_ = jump_->from;
            fadeDone_ = 0;
            fadeFrames_ = std::max<std::uint32_t>(format.sampleRate * kReaderJumpFadeMs / 1000u, 1u);
        }
        jump_->generation = 0;
    }
    decodeCableFrames(ring_, ringSize_, ringOffset(window.position, ringSize_), format, n, out.data, channels_);
    if (fadeFrames_ != 0) {
        // The old continuation is still in the ring while the writer is a margin short of
        // lapping it; a writer that got that far leaves the jump a step.
        const std::int64_t written = window.position + window.available;
        const bool intact = fadeGeneration_ == window.generation &&
                            fadeFrom_ + static_cast<std::int64_t>(ringSize_) >= written + ringSize_ / 8 &&
                            fadeScratch_.size() >= static_cast<std::size_t>(n) * channels_;
        if (!intact) {
            fadeFrames_ = 0;
        } else {
            decodeCableFrames(ring_, ringSize_, ringOffset(fadeFrom_, ringSize_), format, n, fadeScratch_.data(),
                              channels_);
            const float step = 1.0f / static_cast<float>(fadeFrames_);
            for (std::uint32_t f = 0; f < n; ++f) {
                const float g = std::min(static_cast<float>(fadeDone_ + f + 1) * step, 1.0f);
                float* o = out.data + static_cast<std::size_t>(f) * channels_;
                const float* old = fadeScratch_.data() + static_cast<std::size_t>(f) * channels_;
                for (std::uint32_t c = 0; c < channels_; ++c) o[c] = old[c] + g * (o[c] - old[c]);
            }
            fadeFrom_ += bytes;
            fadeDone_ += n;
            if (fadeDone_ >= fadeFrames_) fadeFrames_ = 0;
        }
    }
    if (!commitRenderReadPosition(fields, header_, window.generation, window.expected, window.position + bytes)) {
        std::memset(out.data, 0, static_cast<std::size_t>(n) * channels_ * sizeof(float));
        return;
    }
    out.frames = n;
}

}  // namespace kova
