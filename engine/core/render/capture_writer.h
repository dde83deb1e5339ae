// Bus n is what a recording application receives from cable n. The capture writer takes a
// bus block at the graph rate, converts it to the recording stream's rate, sample format
// and channel count and appends it to the cable's capture ring, keeping the recording
// latency bounded: a cushion of silence when a stream starts or runs dry, a cut when the
// backlog grows too large, and a small ratio correction that holds the backlog near its
// target. Render thread only: nothing here allocates, locks or logs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/core/graph/audio_node.h"
#include "engine/driver/cable_shared_header.h"
#include "engine/driver/capture_ring.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/ring_copy.h"
#include "engine/driver/shared_fields.h"

namespace kova {

// Weight of a surplus channel folded onto an output channel (-3 dB).
inline constexpr float kSurplusChannelWeight = 0.70710677f;
// Largest correction the writer hands its converter.
inline constexpr float kMaxCaptureFeedAdjust = 0.002f;
// Rate of the blocks the writer is given.
inline constexpr std::uint32_t kCaptureFeedInputRate = 48000;

// Latency anchor of the current recording stream.
struct CaptureWriterState {
    std::int64_t anchor = -1;  // -1 = none
    std::int64_t debt = 0;
    std::uint8_t debtFrozen = 0;
};

// One cable's recording side as the writer sees it: the driver's mapping and the cable's
// writer fields, which belong to the render thread except while it is parked. The graph
// build replaces the feed and its buffers, so the render thread refreshes this view after
// every build.
struct CaptureCable {
    const CableMapping* mapping = nullptr;  // null or unmapped: the cable has no recording side
    AudioNode* feed = nullptr;              // captureFeed: 48000 Hz -> feedRate, corrected by *feedAdjust
    std::uint32_t feedRate = 0;             // captureFeedRate
    std::uint32_t feedChannels = 0;         // channels the feed was prepared for (graphChannels)
    float* feedBuffer = nullptr;            // captureFeedBuffer
    std::size_t feedBufferSamples = 0;
    std::uint8_t* scratch = nullptr;        // captureScratch
    std::size_t scratchBytes = 0;
    float* feedAdjust = nullptr;            // captureFeedAdjust
    double* levelEma = nullptr;             // captureLevelEma
    bool* levelTracking = nullptr;          // captureLevelTracking
    CaptureWriterState* writerState = nullptr;
    std::uint32_t* lastGeneration = nullptr;  // captureLastGeneration
    // Frames of the recording stream's audio faded in so far (captureFadeInFrames), or
    // kCaptureFadeNone / kCaptureFadeUndecided; null: none.
    std::uint32_t* fadeInFrames = nullptr;

    bool complete() const {
        return feedAdjust != nullptr && levelEma != nullptr && levelTracking != nullptr && writerState != nullptr &&
               lastGeneration != nullptr;
    }
};

// Maps interleaved float frames to `outChannels` and encodes them in the ring format
// `format`. Surplus input channels fold round-robin onto the outputs at -3 dB with the sum
// normalised; a mono input also fills output 1; further outputs are 0. Non-finite samples
// become 0 and everything is clamped to [-1, 1] before encoding.
void convertToRingFormat(const float* in, std::uint32_t frames, std::uint32_t inChannels, std::uint8_t* out,
                         std::uint32_t format, std::uint32_t outChannels);

// The same channel mapping without clamping or encoding (bus outputs).
void foldDownChannels(const float* in, std::uint32_t frames, std::uint32_t inChannels, float* out,
                      std::uint32_t outChannels);

// The writer anchors the recording latency to the monitor output only while that output
// runs with a buffer of 1..50 ms.
bool captureAnchorAvailable(bool monitorSinkExists, bool outputActive, std::uint32_t bufferFrames,
                            std::uint32_t outputRate);

// Empties what the feed still holds (its queue and carried input, and the audio its converter
// holds back) without allocating, so that a new recording stream does not start with the old
// one's audio.
void drainCaptureFeed(const CaptureCable& cable);

// A recording stream begun while audio plays fades in over this long: it would otherwise begin
// on whatever sample its first block holds.
inline constexpr std::uint32_t kCaptureFadeInMs = 10;
// A stream's fade state besides the frames faded so far: no fade (armed in silence, or done),
// or not known yet (only serviced so far, maybe between two blocks of a sounding stream).
inline constexpr std::uint32_t kCaptureFadeNone = 0xFFFFFFFFu;
inline constexpr std::uint32_t kCaptureFadeUndecided = 0xFFFFFFFEu;

// The render stage found the cable's bus silent (or nothing delivering at all): a stream not
// yet given a block was armed in silence and keeps its first sound's attack.
void markCaptureArmedInSilence(const CaptureCable& cable);

// Silence the writer feeds its converter before audio that follows silence: what the
// converter held back of the audio before (its filter's delay) comes out and is dropped, not
// sounded in front of the new audio.
inline constexpr std::uint32_t kCaptureFeedFlushFrames = 128;
// Frames of the feed's output for kCaptureFeedFlushFrames of silence in (none when the feed
// cannot take it), into the feed's buffer; `audible` tells whether any of them is not silence.
std::uint32_t flushCaptureFeed(const CaptureCable& cable, bool& audible);

namespace capture_detail {

// Non-finite to 0, clamped to [-1, 1], in place.
void clampSamples(float* samples, std::size_t count);
bool ringBytesZero(const std::uint8_t* ring, std::uint32_t ringSize, std::int64_t position, std::uint32_t bytes);

// Frames of digital silence that open a block armed in silence: one is a sounding wave's
// zero crossing, two are where nothing sounds yet (an attack that begins later).
inline constexpr std::uint32_t kCaptureSilentOpeningFrames = 2;
// Whether a recording stream's first block is already sounding: a take begun inside sound,
// not one armed in silence (no block, or a block that opens with silence).
bool blockStartsInSound(const float* samples, std::uint32_t frames, std::uint32_t channels);

inline std::int64_t wholeFrames(std::int64_t bytes, std::int64_t frameBytes) { return bytes / frameBytes * frameBytes; }

}  // namespace capture_detail

// Hands the bus block `samples` (frames x channels floats at 48000 Hz) to the cable's
// recording side; with null samples it writes no audio but services the side (cushion,
// backlog cut, steering, per-stream state). True when the block (or nothing) was accepted
// and published while the recording stream stayed live. `anchored` as
// captureAnchorAvailable gives it.
template <class Fields>
bool writeCableCapture(Fields& fields, const CaptureCable& cable, const float* samples, std::uint32_t frames,
                       std::uint32_t channels, bool anchored) {
    using namespace capture_detail;
    const CableMapping* mapping = cable.mapping;
    if (mapping == nullptr || mapping->base == nullptr || mapping->header == nullptr || !cable.complete()) return false;
    CableSharedHeader* header = mapping->header;

    // 2. No live recording stream: forget the steering and the stream's state.
    const std::uint32_t g = fields.load(header->captureGeneration);
    if (g == 0 || !captureSideLive(fields, header, g)) {
        if (*cable.levelTracking) {
            drainCaptureFeed(cable);
            *cable.levelTracking = false;
        }
        *cable.feedAdjust = 0.0f;
        *cable.writerState = CaptureWriterState{};
        *cable.lastGeneration = 0;
        return false;
    }

    // 3. The stream's format.
    const RingFormat format = effectiveCaptureFormat(header);
    if (format.sampleRate == 0 || format.channels < 1 || format.channels > kMaxRingChannels) return false;
    if (samples != nullptr && (frames == 0 || channels == 0 || channels > kMaxRingChannels)) return false;
    const std::uint32_t sampleBytes = ringBytesPerSample(format.format);
    if (sampleBytes == 0) return false;
    const std::int64_t fb = static_cast<std::int64_t>(sampleBytes) * format.channels;

    if (!captureSideLive(fields, header, g)) return false;
    if (samples != nullptr && (cable.feed == nullptr || cable.feedRate != format.sampleRate || cable.feedBuffer == nullptr))
        return false;
    std::uint32_t streamFrames = 0;

    // 5. The ring, and the block in the ring's format.
    const std::uint32_t ringSize = fields.load(header->captureRingSize);
    std::uint8_t* ring = mapping->captureRing;
    if (ring == nullptr || ringSize == 0) return false;
    // A size that would reach past the mapping is not the driver's geometry: refuse it.
    const auto ringStart = static_cast<std::size_t>(ring - static_cast<std::uint8_t*>(mapping->base));
    if (ringStart > mapping->size || ringSize > mapping->size - ringStart) return false;
    if (!captureSideLive(fields, header, g)) return false;
    const std::uint8_t* blockBytes = nullptr;
    std::int64_t byteCount = 0;
    // The feed's output of `streamFrames` frames of `channels`, in the ring's format.
    const auto encodeBlock = [&]() {
        byteCount = fb * streamFrames;
        if (format.format != kFormatFloat32 || format.channels != channels) {
            if (cable.scratch == nullptr || cable.scratchBytes < static_cast<std::uint64_t>(byteCount)) return false;
            convertToRingFormat(cable.feedBuffer, streamFrames, channels, cable.scratch, format.format,
                                format.channels);
            blockBytes = cable.scratch;
        } else {
            // The converter can overshoot a clamped bus; the ring only ever holds [-1, 1].
            clampSamples(cable.feedBuffer, static_cast<std::size_t>(streamFrames) * channels);
            blockBytes = reinterpret_cast<const std::uint8_t*>(cable.feedBuffer);
        }
        return true;
    };

    // 6. Positions: the first write of a stream starts where the recording side stands.
    const std::int64_t r = fields.load(header->captureReadPos);
    const std::uint32_t ack = fields.load(header->captureAckGeneration);
    std::int64_t w = ack == g ? fields.load(header->captureWritePos) : r;
    if (!captureSideLive(fields, header, g) || !captureSideLive(fields, header, g)) return false;
    constexpr std::int64_t kPositionLimit = std::numeric_limits<std::int64_t>::max() - (std::int64_t{1} << 32);
    if (r < 0 || r > kPositionLimit || w > kPositionLimit) return false;
    // A writer behind the reader (never a driver's doing) restarts at the reader.
    if (w < r) w = r;

    // 7. Quantities in bytes, whole frames.
    const std::int64_t rate = format.sampleRate;
    const std::int64_t cap = wholeFrames(std::min<std::int64_t>(ringSize / 4, fb * (rate * 50 / 1000)), fb);
    const std::int64_t t20 = fb * (rate * 20 / 1000);
    const std::int64_t prefill = std::min(cap, t20);
    const std::int64_t t250 = fb * (rate * 250 / 1000);
    const std::int64_t t30 = fb * (rate * 30 / 1000) + cap;
    const std::int64_t fill = std::max<std::int64_t>(w - r, 0);
    // What the recording side hears last: nothing (it ran dry) or silence. A low backlog
    // that ends in audio is left alone, with or without a block: padding it would put
    // silence between two blocks of a live stream whose next period is merely due.
    bool silentTail = fill < fb;
    if (!silentTail && fill < cap) {
        const std::int64_t tail = 16 * fb;
        silentTail = w >= tail && tail <= ringSize &&
                     ringBytesZero(ring, ringSize, w - tail, static_cast<std::uint32_t>(tail));
    }

    // 4. Convert the block to the stream's rate. Audio that follows silence (a pause, a new
    // stream, a new recording) is padded below: what the converter still held back of the
    // audio before (its filter's delay) is given out first and dropped, so that it does not
    // sound in front of the new audio, which then starts clean.
    if (samples != nullptr) {
        if (silentTail) {
            for (int round = 0; round < 4; ++round) {
                bool audible = false;
                flushCaptureFeed(cable, audible);
                if (!audible) break;
            }
        }
        AudioBlock in{const_cast<float*>(samples), frames, channels, kCaptureFeedInputRate};
        AudioBlock out{cable.feedBuffer, static_cast<std::uint32_t>(std::min<std::size_t>(
                                             cable.feedBufferSamples / channels, std::numeric_limits<std::uint32_t>::max())),
                       channels, format.sampleRate};
        cable.feed->process(out, &in, 1);
        streamFrames = out.frames;
        if (streamFrames == 0) return false;
        if (!captureSideLive(fields, header, g)) return false;
        if ((format.format != kFormatFloat32 || format.channels != channels) &&
            (cable.scratch == nullptr || cable.scratchBytes < static_cast<std::uint64_t>(fb * streamFrames)))
            return false;
    }

    // 8, 9. A new stream, or no monitor to anchor to, drops the anchor.
    CaptureWriterState& state = *cable.writerState;
    if (g != *cable.lastGeneration) {
        *cable.lastGeneration = g;
        state = CaptureWriterState{};
        // Only a take begun inside sound fades in; one armed in silence keeps its first attack.
        // A service call alone does not tell (it may fall between a sounding stream's blocks).
        if (cable.fadeInFrames != nullptr) *cable.fadeInFrames = kCaptureFadeUndecided;
    }
    if (samples != nullptr && cable.fadeInFrames != nullptr && *cable.fadeInFrames == kCaptureFadeUndecided) {
        *cable.fadeInFrames = blockStartsInSound(samples, frames, channels) ? 0 : kCaptureFadeNone;
    }
    if (!anchored) state = CaptureWriterState{};

    // 10. The backlog limit.
    bool inWindow = false;
    bool debtPending = false;
    if (!(state.anchor < 0 || state.anchor - r > cap || r - state.anchor > 16 * t250)) {
        inWindow = r + t20 <= state.anchor;
        debtPending = state.debt > 0;
    }
    const std::int64_t limit = inWindow ? t30 : debtPending ? std::max(t250 - state.debt, t30) : t250;

    const auto pauseInAudio = [&]() {
        const std::int64_t head = 16 * fb;
        return fill >= head && head <= ringSize && !ringBytesZero(ring, ringSize, r, static_cast<std::uint32_t>(head));
    };

    // 11. Cut an excessive backlog, or pad an under-filled one whose tail is silent.
    std::int64_t newW = w;
    std::int64_t silenceStart = w;
    if (fill > limit && fill > cap) {
        newW = r + cap;
        silenceStart = r + std::min(cap, t20);
        if (inWindow) {
            if (state.debtFrozen == 0) state.debt += fill - cap;
            state.anchor = newW;
        } else {
            state = CaptureWriterState{};
        }
    } else if (silentTail && (fill < prefill || (samples != nullptr && !pauseInAudio()))) {
        // Below the prefill level, and wherever a block follows silence: audio then starts
        // a whole cushion ahead of the reader, so that the stream is not left running on
        // whatever was left of the silence it follows. Not after a pause the reader has not
        // reached yet (audio still queued ahead of it): the cushion is the audio's own, and
        // padding it would make the pause that much longer.
        std::int64_t pad = wholeFrames(cap - fill, fb);
        pad = std::min(pad, wholeFrames(r + ringSize - w, fb));
        pad = std::max<std::int64_t>(pad, 0);
        if (samples != nullptr && ack == g && anchored && fill < fb) {
            state = CaptureWriterState{w + pad, 0, static_cast<std::uint8_t>(debtPending ? 1 : 0)};
        }
        newW = w + pad;
    }
    if (newW != w) {
        if (newW > silenceStart) {
            zeroRing(ring, ringSize, silenceStart, static_cast<std::uint32_t>(newW - silenceStart));
        }
        if (!publishCaptureWritePosition(fields, header, g, newW)) return false;
        w = newW;
    }

    // 12. Steer the converter towards a backlog of one cushion.
    if (cable.feed != nullptr) {
        const double level = static_cast<double>(std::max<std::int64_t>(w - r, 0)) / static_cast<double>(fb);
        if (!*cable.levelTracking) {
            *cable.levelEma = level;
            *cable.levelTracking = true;
        } else {
            *cable.levelEma += (level - *cable.levelEma) * 0.02;
        }
        const auto target = static_cast<double>(cap / fb);
        const auto floor = static_cast<double>(prefill / fb);
        if (target > floor) {
            constexpr auto kMax = static_cast<double>(kMaxCaptureFeedAdjust);
            const double adjust = (target - *cable.levelEma) / (target - floor) * kMax;
            *cable.feedAdjust = static_cast<float>(std::clamp(adjust, -kMax, kMax));
        } else {
            *cable.feedAdjust = 0.0f;
        }
    }

    // 13, 14. Append the block, the stream's first audio faded in.
    if (samples == nullptr) return captureSideLive(fields, header, g);
    {
        const std::uint32_t fadeFrames = std::max<std::uint32_t>(format.sampleRate * kCaptureFadeInMs / 1000u, 1u);
        if (cable.fadeInFrames != nullptr && *cable.fadeInFrames < fadeFrames) {
            std::uint32_t& done = *cable.fadeInFrames;
            // From the first sound on: the converter's own delay gives out silence first.
            for (std::uint32_t f = 0; f < streamFrames && done < fadeFrames; ++f) {
                float* frame = cable.feedBuffer + static_cast<std::size_t>(f) * channels;
                bool sound = done != 0;
                for (std::uint32_t c = 0; c < channels && !sound; ++c) sound = frame[c] != 0.0f;
                if (!sound) continue;
                const float gain = static_cast<float>(done) / static_cast<float>(fadeFrames);
                for (std::uint32_t c = 0; c < channels; ++c) frame[c] *= gain;
                ++done;
            }
        }
        if (!encodeBlock()) return false;
    }
    const std::int64_t freeBytes = static_cast<std::int64_t>(ringSize) - (w - r);
    if (freeBytes <= 0) {
        fields.increment(header->captureOverflows);
        return false;
    }
    if (byteCount > freeBytes) {
        fields.increment(header->captureOverflows);
        byteCount = wholeFrames(freeBytes, fb);
        if (byteCount == 0) return false;
    }
    if (!captureSideLive(fields, header, g)) return false;
    copyToRing(ring, ringSize, w, blockBytes, static_cast<std::uint32_t>(byteCount));
    return publishCaptureWritePosition(fields, header, g, w + byteCount);
}

inline bool writeCableCapture(const CaptureCable& cable, const float* samples, std::uint32_t frames,
                              std::uint32_t channels, bool anchored) {
    SharedFields fields;
    return writeCableCapture(fields, cable, samples, frames, channels, anchored);
}

}  // namespace kova
