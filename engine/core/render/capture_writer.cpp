/*
 * Turns blocks of float samples into the byte format of a capture ring, changing the channel count
 * on the way, and runs a cable's converter feed dry when its capture has to end cleanly. Both
 * conversion entry points share one per-frame mapper, so a cable sounds the same whether it is
 * encoded or kept as float. The drain path takes out what is queued, pushes silence in to move the
 * rest, then takes out what that made. The small helpers at the end work on raw samples and ring
 * bytes. No state is kept here between calls: it lives in the CaptureCable and its feed.
 */
#include "engine/core/render/capture_writer.h"

#include <cfloat>
#include <cmath>

#include "engine/driver/sample_format.h"

namespace kova {

namespace {

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

// One frame mapped from inChannels to outChannels.
inline void mapFrame(const float* in, std::uint32_t inChannels, float* out, std::uint32_t outChannels) {
    // Surplus channels wrap round onto the outputs: with 6 in and 2 out, output 0 gets input 0
    // plus weighted inputs 2 and 4. Dividing by the sum of the weights keeps the level, so equal
    // inputs come out at that same value.
    if (inChannels > outChannels) {
        for (std::uint32_t k = 0; k < outChannels; ++k) {
            float sum = finiteOrZero(in[k]);
            std::uint32_t added = 0;
            for (std::uint32_t s = k + outChannels; s < inChannels; s += outChannels) {
                sum += kSurplusChannelWeight * finiteOrZero(in[s]);
                ++added;
            }
            out[k] = sum / (1.0f + kSurplusChannelWeight * static_cast<float>(added));
        }
        return;
    }
    for (std::uint32_t k = 0; k < inChannels; ++k) out[k] = finiteOrZero(in[k]);
    std::uint32_t k = inChannels;
    // Mono is doubled into the second channel, so it is not heard on one side alone; further
    // channels stay silent.
    if (inChannels == 1 && outChannels > 1) out[k++] = out[0];
    for (; k < outChannels; ++k) out[k] = 0.0f;
}

}  // namespace

void convertToRingFormat(const float* in, std::uint32_t frames, std::uint32_t inChannels, std::uint8_t* out,
                         std::uint32_t format, std::uint32_t outChannels) {
    const std::uint32_t sampleBytes = ringBytesPerSample(format);
    // The channel limit protects the fixed-size mapped array below. On a refused call the output
    // bytes are left as they were.
    if (in == nullptr || out == nullptr || sampleBytes == 0 || inChannels == 0 || outChannels == 0 ||
        outChannels > kMaxRingChannels) {
        return;
    }
    const std::size_t frameBytes = static_cast<std::size_t>(sampleBytes) * outChannels;
    if (inChannels == outChannels) {
        // Same layout: encode the whole block in one pass (the encoder clamps and zeroes non-finite values).
        encodeRingSamples(in, static_cast<std::size_t>(frames) * inChannels, format, out);
        return;
    }
    float mapped[kMaxRingChannels];
    for (std::uint32_t f = 0; f < frames; ++f) {
        mapFrame(in + static_cast<std::size_t>(f) * inChannels, inChannels, mapped, outChannels);
        encodeRingSamples(mapped, outChannels, format, out + f * frameBytes);
    }
}

void foldDownChannels(const float* in, std::uint32_t frames, std::uint32_t inChannels, float* out,
                      std::uint32_t outChannels) {
    if (in == nullptr || out == nullptr || inChannels == 0 || outChannels == 0) return;
    for (std::uint32_t f = 0; f < frames; ++f) {
        mapFrame(in + static_cast<std::size_t>(f) * inChannels, inChannels, out + static_cast<std::size_t>(f) * outChannels,
                 outChannels);
    }
}

bool captureAnchorAvailable(bool monitorSinkExists, bool outputActive, std::uint32_t bufferFrames,
                            std::uint32_t outputRate) {
    if (!monitorSinkExists || !outputActive || outputRate == 0) return false;
    // Rounds up to whole milliseconds, in 64 bits so the product cannot overflow. At 48000 Hz,
    // 2400 frames give 50 and pass, 2401 give 51 and fail, and 0 frames give 0 and fail.
    const std::uint64_t ms = (static_cast<std::uint64_t>(bufferFrames) * 1000u + outputRate - 1u) / outputRate;
    return ms >= 1 && ms <= 50;
}

namespace {

// Silence to feed a converter: kCaptureFeedFlushFrames frames of the most channels a feed has.
const float kFeedSilence[kCaptureFeedFlushFrames * kMaxRingChannels] = {};

// Whole frames that fit the feed's buffer. It divides by feedChannels, so callers rule out zero
// first.
std::uint32_t feedCapacity(const CaptureCable& cable) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(cable.feedBufferSamples / cable.feedChannels, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Pushes one block of silence through the feed and returns the frames that came out, which stay in
// feedBuffer for the caller. The channel limit keeps the read within kFeedSilence.
std::uint32_t flushCaptureFeed(const CaptureCable& cable, bool& audible) {
    audible = false;
    if (cable.feed == nullptr || cable.feedBuffer == nullptr || cable.feedChannels == 0 ||
        cable.feedChannels > kMaxRingChannels)
        return 0;
    const std::uint32_t capacity = feedCapacity(cable);
    if (capacity == 0) return 0;
    // The cast is there for the block's pointer type alone: the array is const, so a feed must not
    // write to its input.
    AudioBlock silence{const_cast<float*>(kFeedSilence), kCaptureFeedFlushFrames, cable.feedChannels,
                       kCaptureFeedInputRate};
    AudioBlock out{cable.feedBuffer, capacity, cable.feedChannels, cable.feedRate};
    cable.feed->process(out, &silence, 1);
    const std::size_t samples = static_cast<std::size_t>(out.frames) * cable.feedChannels;
    for (std::size_t i = 0; i < samples && !audible; ++i) audible = cable.feedBuffer[i] != 0.0f;
    return out.frames;
}

void drainCaptureFeed(const CaptureCable& cable) {
    if (cable.feed == nullptr || cable.feedBuffer == nullptr || cable.feedChannels == 0) return;
    const std::uint32_t capacity = feedCapacity(cable);
    if (capacity == 0) return;
    AudioBlock none{nullptr, 0, cable.feedChannels, kCaptureFeedInputRate};
    // The queue holds at most a few blocks; a feed that keeps producing is not drained further.
    for (int round = 0; round < 16; ++round) {
        AudioBlock out{cable.feedBuffer, capacity, cable.feedChannels, cable.feedRate};
        cable.feed->process(out, &none, 1);
        if (out.frames == 0) break;
    }
    // Then what its converter holds back, with silence in its place, and the queue that makes.
    for (int round = 0; round < 4; ++round) {
        bool audible = false;
        flushCaptureFeed(cable, audible);
        // A silent or empty result means nothing is left to push out.
        if (!audible) break;
    }
    for (int round = 0; round < 16; ++round) {
        AudioBlock out{cable.feedBuffer, capacity, cable.feedChannels, cable.feedRate};
        cable.feed->process(out, &none, 1);
        if (out.frames == 0) break;
    }
}

// A fade that has already been decided is left as it stands.
void markCaptureArmedInSilence(const CaptureCable& cable) {
    if (cable.fadeInFrames != nullptr && *cable.fadeInFrames == kCaptureFadeUndecided) *cable.fadeInFrames = kCaptureFadeNone;
}

namespace capture_detail {

void clampSamples(float* samples, std::size_t count) {
    // Four samples a step: a sample that is not finite fails the comparison of its magnitude
    // with the largest float and becomes 0, as in the loop of one sample a step below.
    using Floats4 = float __attribute__((vector_size(16)));
    const Floats4 zero = {};
    const Floats4 one = {1.0f, 1.0f, 1.0f, 1.0f};
    const Floats4 largest = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Floats4 v;
        __builtin_memcpy(&v, samples + i, sizeof(v));
        const Floats4 magnitude = v < zero ? -v : v;
        // NaN fails this comparison and infinity exceeds the limit, so both become 0. This has to
        // come before the clamp, which would turn infinity into full scale.
        v = magnitude <= largest ? v : zero;
        v = v > one ? one : v;
        v = v < -one ? -one : v;
        __builtin_memcpy(samples + i, &v, sizeof(v));
    }
    // Takes the samples left over from the steps of four: with 10 samples, the last 2.
    for (; i < count; ++i) {
        const float x = samples[i];
        samples[i] = !std::isfinite(x) ? 0.0f : x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x;
    }
}

bool blockStartsInSound(const float* samples, std::uint32_t frames, std::uint32_t channels) {
    if (samples == nullptr || frames == 0 || channels == 0) return false;
    // Sound that starts after the opening frames does not count.
    const std::size_t opening = static_cast<std::size_t>(std::min(frames, kCaptureSilentOpeningFrames)) * channels;
    for (std::size_t i = 0; i < opening; ++i) {
        if (samples[i] != 0.0f && std::isfinite(samples[i])) return true;
    }
    return false;
}

bool ringBytesZero(const std::uint8_t* ring, std::uint32_t ringSize, std::int64_t position, std::uint32_t bytes) {
    std::uint32_t offset = ringOffset(position, ringSize);
    for (std::uint32_t i = 0; i < bytes; ++i) {
        if (ring[offset] != 0) return false;
        // Wraps at the ring's end: in a ring of 8 bytes, 4 bytes from offset 6 are 6, 7, 0 and 1.
        if (++offset == ringSize) offset = 0;
    }
    return true;
}

}  // namespace capture_detail

}  // namespace kova
