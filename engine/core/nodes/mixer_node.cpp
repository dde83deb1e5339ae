/*
 * Mixes the input blocks by adding each, scaled by its gain, onto the samples already in the
 * output buffer, which it does not clear. setGain only stores a target; process compares it with
 * that input's ramp once per block and starts a new ramp when the two differ. prepare derives the
 * ramp length from the sample rate and makes the next process call adopt the stored gains without
 * a ramp.
 */
#include "engine/core/nodes/mixer_node.h"

#include <algorithm>
#include <cmath>

namespace kova {

namespace {

// NaN and infinities become 0, and finite gains are limited to 0 to 16. A NaN let through would
// differ from every ramp target and restart the ramp on each block.
float usableGain(float gain) {
    if (!std::isfinite(gain)) return 0.0f;
    return std::clamp(gain, 0.0f, MixerNode::kMaxGain);
}

// Groups of eight with restrict-qualified pointers vectorise at -O2 (no alias checks, no
// epilogue for the compiler to weigh); an input is never the output buffer.
constexpr std::size_t kLanes = 8;

// Counts samples, not frames: 20 samples take two groups of eight, and the last loop adds the
// other four.
void addBlock(float* __restrict dst, const float* __restrict src, std::size_t count) {
    std::size_t s = 0;
    for (; s + kLanes <= count; s += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) dst[s + k] += src[s + k];
    }
    for (; s < count; ++s) dst[s] += src[s];
}

void addScaledBlock(float* __restrict dst, const float* __restrict src, std::size_t count, float gain) {
    std::size_t s = 0;
    for (; s + kLanes <= count; s += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) dst[s + k] += gain * src[s + k];
    }
    for (; s < count; ++s) dst[s] += gain * src[s];
}

}  // namespace

MixerNode::MixerNode(std::uint32_t inputCount, float initialGain) : inputCount_(inputCount) {
    const std::uint32_t used = std::min(inputCount, kMaxInputs);
    for (std::uint32_t i = 0; i < used; ++i) gains_[i] = initialGain;
}

bool MixerNode::prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) {
    (void)maxBlockFrames;
    channels_ = channels;
    resetRamps_ = true;
    // Dividing first keeps whole milliseconds: 44100 Hz gives 44 * 20 = 880 frames, 48000 Hz gives
    // 960.
    rampFrames_ = (sampleRate != 0 ? sampleRate : 48000u) / 1000u * 20u;
    return true;
}

void MixerNode::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    // Done ahead of the early return, so even a period without input uses up the reset and later
    // gain changes ramp.
    if (resetRamps_) {
        for (std::uint32_t i = 0; i < kMaxInputs; ++i) {
            const float g = usableGain(gains_[i]);
            ramps_[i] = Ramp{g, g, 0.0f, 0};
        }
        resetRamps_ = false;
    }
    if (inputs == nullptr || inputCount == 0 || out.data == nullptr) {
        out.frames = 0;
        return;
    }

    const std::uint32_t outChannels = out.channels;
    const std::uint32_t used = std::min(inputCount, std::min(inputCount_, kMaxInputs));
    std::uint32_t produced = 0;
    float* const dst = out.data;
    for (std::uint32_t i = 0; i < used; ++i) {
        const AudioBlock& in = inputs[i];
        // An absent input's ramp stands still and goes on from the same gain when its frames
        // return.
        if (in.data == nullptr || in.frames == 0) continue;
        Ramp& ramp = ramps_[i];
        const float g = usableGain(gains_[i]);
        if (g != ramp.target) {
            const std::uint32_t frames = std::max(rampFrames_, 1u);
            ramp.target = g;
            // A change during a ramp starts from the gain reached and takes the full length again,
            // so the gain does not jump.
            ramp.step = (g - ramp.current) / static_cast<float>(frames);
            ramp.remaining = frames;
        }
        const std::uint32_t n = std::min(in.frames, out.frames);
        produced = std::max(produced, n);
        const float* const src = in.data;
        const std::uint32_t inChannels = in.channels;

        if (inChannels != outChannels) {
            // Not what the graph builds; mixed channel by channel as far as both reach.
            const std::uint32_t common = std::min(inChannels, outChannels);
            for (std::uint32_t f = 0; f < n; ++f) {
                if (ramp.remaining > 0) {
                    --ramp.remaining;
                    ramp.current = ramp.target - static_cast<float>(ramp.remaining) * ramp.step;
                }
                for (std::uint32_t c = 0; c < common; ++c) {
                    dst[static_cast<std::size_t>(f) * outChannels + c] +=
                        ramp.current * src[static_cast<std::size_t>(f) * inChannels + c];
                }
            }
            continue;
        }

        std::uint32_t f = 0;
        for (; f < n && ramp.remaining > 0; ++f) {
            --ramp.remaining;
            // Counting back from the target leaves no rounding error at the end: with none
            // remaining the gain equals the target exactly, which the tests for 0 and 1 below rely
            // on.
            ramp.current = ramp.target - static_cast<float>(ramp.remaining) * ramp.step;
            for (std::uint32_t c = 0; c < outChannels; ++c) {
                const std::size_t at = static_cast<std::size_t>(f) * outChannels + c;
                dst[at] += ramp.current * src[at];
            }
        }
        // Constant gain for the rest of the block.
        const std::size_t begin = static_cast<std::size_t>(f) * outChannels;
        const std::size_t end = static_cast<std::size_t>(n) * outChannels;
        const float gain = ramp.current;
        // The frames of a muted input already count in produced, so the output keeps its length.
        if (gain == 0.0f) continue;
        if (gain == 1.0f) {
            addBlock(dst + begin, src + begin, end - begin);
        } else {
            addScaledBlock(dst + begin, src + begin, end - begin, gain);
        }
    }
    out.frames = produced;
}

void MixerNode::appendResidentRegions(std::vector<ResidentRegion>& regions) const {
    // Gains and ramps are arrays inside the node, so its own size covers them.
    regions.push_back(ResidentRegion{this, sizeof(*this)});
}

}  // namespace kova
