/*
 * Decodes frames from a cable's render ring into float blocks and ties the source node to the
 * mapped memory it reads. prepare checks that the ring lies inside the mapping and keeps raw
 * pointers into it, so it must succeed before process can deliver frames; release drops them.
 * process hands a field accessor to processWith, which chooses the read window and calls
 * decodeCableFrames, a second time for the old position while a reader jump is crossed. Float
 * frames with matching channels are copied in bulk; others are unpacked and mapped one by one.
 */
#include "engine/core/nodes/cable_source_node.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/driver/sample_format.h"

namespace kova {

namespace {

// Stream channels onto graph channels. Folded channels are normalised so that a fold of
// correlated channels does not clip.
inline void mapFrame(const float* in, std::uint32_t inChannels, float* out, std::uint32_t outChannels) {
    // Source channels fold onto the output with the same index modulo outChannels. With six in and
    // two out, output 0 is (in 0 + 0.707 * (in 2 + in 4)) / 2.414, so equal inputs come out at
    // their own level.
    if (outChannels < inChannels) {
        for (std::uint32_t d = 0; d < outChannels; ++d) {
            float sum = 0.0f;
            std::uint32_t count = 0;
            for (std::uint32_t s = d + outChannels; s < inChannels; s += outChannels) {
                sum += in[s];
                ++count;
            }
            const float v = (in[d] + kFoldGain * sum) / (1.0f + kFoldGain * static_cast<float>(count));
            out[d] = std::isfinite(v) ? v : 0.0f;
        }
        return;
    }
    for (std::uint32_t c = 0; c < inChannels; ++c) out[c] = in[c];
    for (std::uint32_t c = inChannels; c < outChannels; ++c) out[c] = 0.0f;
    // Mono goes to the first two outputs; further ones stay silent.
    if (inChannels == 1 && outChannels >= 2) out[1] = in[0];
}

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = int __attribute__((vector_size(16)));

// Float samples copied out of the ring with every non-finite one made 0, in one pass: a
// sample is finite exactly when it lies within the largest float either way.
void copyFiniteSamples(float* out, const std::uint8_t* in, std::size_t samples) {
    const Floats4 largest = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    std::size_t i = 0;
    for (; i + 4 <= samples; i += 4) {
        Floats4 v;
        // memcpy because a ring position need not have the alignment a vector load expects.
        std::memcpy(&v, in + i * sizeof(float), sizeof v);
        // Comparisons with NaN are false, so NaN lanes fail this test just as infinities do, and
        // the selection below zeroes them.
        const Ints4 finite = (v <= largest) & (v >= -largest);
        v = finite != 0 ? v : Floats4{};
        std::memcpy(out + i, &v, sizeof v);
    }
    for (; i < samples; ++i) {
        float x;
        std::memcpy(&x, in + i * sizeof(float), sizeof x);
        out[i] = std::isfinite(x) ? x : 0.0f;
    }
}

}  // namespace

void decodeCableFrames(const std::uint8_t* ring, std::uint32_t ringSize, std::uint32_t offset,
                       const RingFormat& format, std::uint32_t frames, float* out, std::uint32_t outChannels) {
    const std::uint32_t inChannels = format.channels;
    const std::uint32_t frameBytes = format.frameBytes();
    // The channel bound protects the fixed stack arrays further down. On this return the output is
    // left untouched.
    if (frames == 0 || frameBytes == 0 || inChannels > kMaxRingChannels) return;

    if (format.format == kFormatFloat32 && inChannels == outChannels) {
        const std::uint32_t bytes = frames * frameBytes;
        // The offset must lie within the ring, or this subtraction wraps. With a 4096-byte ring,
        // offset 4000 and 960 bytes wanted, 96 come from the end and 864 from the start.
        const std::uint32_t first = std::min(bytes, ringSize - offset);
        if (first % sizeof(float) == 0) {
            copyFiniteSamples(out, ring + offset, first / sizeof(float));
            if (first < bytes) copyFiniteSamples(out + first / sizeof(float), ring, (bytes - first) / sizeof(float));
            return;
        }
        // A ring whose end splits a sample: the bytes first, then the samples in place.
        auto* dst = reinterpret_cast<std::uint8_t*>(out);
        std::memcpy(dst, ring + offset, first);
        std::memcpy(dst + first, ring, bytes - first);
        // Source and destination are the same here, which works because each group is loaded into
        // a local before it is stored back to the same place.
        copyFiniteSamples(out, dst, bytes / sizeof(float));
        return;
    }

    std::uint8_t straddling[kMaxRingChannels * 4];
    float decoded[kMaxRingChannels];
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = ring + offset;
        // A frame cut by the ring's end is joined in the stack buffer, so the decoder sees
        // contiguous bytes.
        if (offset + frameBytes > ringSize) {
            const std::uint32_t first = ringSize - offset;
            std::memcpy(straddling, ring + offset, first);
            std::memcpy(straddling + first, ring, frameBytes - first);
            frame = straddling;
        }
        decodeRingSamples(frame, format.format, inChannels, decoded);
        mapFrame(decoded, inChannels, out + static_cast<std::size_t>(f) * outChannels, outChannels);
        offset += frameBytes;
        // One subtraction is enough while a frame is no larger than the ring: from offset 4092 of
        // 4096, an 8-byte frame leads to 4100 and so to offset 4.
        if (offset >= ringSize) offset -= ringSize;
    }
}

bool ShmSourceNode::prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) {
    // Cleared before any check, so a failed prepare leaves the node unprepared and processWith
    // delivers no frames.
    header_ = nullptr;
    ring_ = nullptr;
    ringSize_ = 0;
    ringLimit_ = 0;
    if (driver_ == nullptr || cable_ >= kCableCount) return false;
    const CableMapping& mapping = driver_->mapping(cable_);
    if (mapping.header == nullptr || mapping.renderRing == nullptr) return false;
    const auto* base = static_cast<const std::uint8_t*>(mapping.base);
    const std::uint32_t size = SharedFields::load(mapping.header->renderRingSize);
    const std::ptrdiff_t start = base != nullptr ? mapping.renderRing - base : 0;
    // The sum is taken in 64 bits, so a huge size read from the shared header cannot wrap round
    // and pass the check.
    if (size == 0 || start < 0 || static_cast<std::uint64_t>(start) + size > mapping.size) return false;

    header_ = mapping.header;
    ring_ = mapping.renderRing;
    ringSize_ = size;
    // Kept apart from the current size: refreshRingSize accepts a later ring size only up to this
    // limit.
    ringLimit_ = mapping.size - static_cast<std::uint32_t>(start);
    channels_ = channels;
    sampleRate_ = sampleRate;
    maxBlockFrames_ = maxBlockFrames != 0 ? maxBlockFrames : 4096u;
    fadeFrames_ = 0;
    // Allocated here so that a crossing needs no memory on the render thread.
    fadeScratch_.assign(static_cast<std::size_t>(maxBlockFrames_) * channels, 0.0f);
    return true;
}

void ShmSourceNode::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    (void)inputs;
    (void)inputCount;
    SharedFields fields;
    processWith(fields, out);
}

void ShmSourceNode::release() {
    // Only the pointers are dropped; the mapping belongs to the driver link. The node delivers
    // nothing until prepare succeeds again.
    header_ = nullptr;
    ring_ = nullptr;
}

}  // namespace kova
