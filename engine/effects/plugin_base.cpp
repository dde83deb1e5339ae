#include "engine/effects/plugin_base.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kova {

namespace {

constexpr std::uint32_t kFallbackSampleRate = 48000;
constexpr std::uint64_t kMinDryRingFrames = 64;
// A latency above the largest a chain accepts cannot be aligned anyway; sizing the ring for
// it would only let one odd report allocate gigabytes.
constexpr std::int64_t kMaxAlignedLatency = 96000;

}  // namespace

bool PluginBase::prepare(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    maxBlockFrames = maxFrames;
    channels = channelCount;
    sampleRate = rate;
    const std::uint32_t effectiveRate = rate != 0 ? rate : kFallbackSampleRate;
    // The telemetry window is twice this rate; a zero here would switch the peak meters off.
    meterSampleRate = effectiveRate;

    const std::uint32_t heldTail = tailFrames;
    const bool ok = preparePlugin(maxFrames, channelCount, rate);

    const std::int32_t latency = latencySamples();
    if (latency != 0) latencyAtPrepare = true;

    const double rampLength = std::max(static_cast<double>(effectiveRate) * kBypassRampSeconds, 1.0);
    bypassRampStep = static_cast<float>(1.0 / rampLength);

    dryRingFrames = dryRingFramesFor(latency, maxFrames, effectiveRate);
    dryRingChannels = std::max<std::uint32_t>(channelCount, 1u);
    dryRing.assign(static_cast<std::size_t>(dryRingFrames) * dryRingChannels, 0.0f);

    dryWritePos = 0;
    dryDelayFrames = 0;
    fadeInHoldFrames = 0;
    tailSilence.assign(static_cast<std::size_t>(maxFrames) * std::max<std::uint32_t>(channelCount, 1u), 0.0f);
    // A tail the effect was playing out plays on when the effect kept what it holds; otherwise
    // that sound is gone (the cable's path fade plays it out from its own bridge).
    tailFrames = ok && carriedItsSound() ? heldTail : 0u;
    bypassMix = bypassed.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    prepared.store(ok);
    return ok;
}

std::uint32_t PluginBase::dryRingFramesFor(std::int32_t latency, std::uint32_t maxFrames, std::uint32_t effectiveRate) {
    const std::uint64_t aligned =
        latency > 0 ? static_cast<std::uint64_t>(std::min<std::int64_t>(latency, kMaxAlignedLatency)) : 0;
    // Integer division is the truncated 10 ms of headroom, exact for every integer rate.
    const std::uint64_t headroom = effectiveRate / 100u;
    const std::uint64_t wanted =
        std::max<std::uint64_t>(kMinDryRingFrames, aligned + headroom + 2u * static_cast<std::uint64_t>(maxFrames) + 1u);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, std::numeric_limits<std::uint32_t>::max()));
}

bool PluginBase::preparedAlike(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) const {
    if (!prepared.load() || maxFrames != maxBlockFrames || channelCount != channels || rate != sampleRate) return false;
    const std::uint32_t effectiveRate = rate != 0 ? rate : kFallbackSampleRate;
    return dryRingFrames == dryRingFramesFor(latencySamples(), maxFrames, effectiveRate) &&
           dryRingChannels == std::max<std::uint32_t>(channelCount, 1u) &&
           dryRing.size() == static_cast<std::size_t>(dryRingFrames) * dryRingChannels;
}

std::uint32_t PluginBase::writeDryRing(const AudioBlock* inputs, std::uint32_t frames, std::uint32_t channelCount) {
    const std::uint32_t start = dryWritePos;
    if (dryRing.empty() || channelCount != dryRingChannels || inputs == nullptr || inputs[0].data == nullptr ||
        dryRingFrames == 0) {
        return start;
    }
    const float* src = inputs[0].data;
    float* ring = dryRing.data();
    std::uint32_t pos = start;
    std::uint32_t done = 0;
    // Contiguous runs up to the ring's end, then from its start.
    while (done < frames) {
        const std::uint32_t run = std::min(frames - done, dryRingFrames - pos);
        std::memcpy(ring + static_cast<std::size_t>(pos) * channelCount, src + static_cast<std::size_t>(done) * channelCount,
                    sizeof(float) * static_cast<std::size_t>(run) * channelCount);
        done += run;
        pos += run;
        if (pos == dryRingFrames) pos = 0;
    }
    dryWritePos = pos;
    return start;
}

void PluginBase::copyAlignedDry(float* out, std::uint32_t frames, std::uint32_t ringStart,
                                std::uint32_t channelCount) const {
    std::uint32_t pos = ringStart;
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t run = std::min(frames - done, dryRingFrames - pos);
        std::memcpy(out + static_cast<std::size_t>(done) * channelCount,
                    dryRing.data() + static_cast<std::size_t>(pos) * channelCount,
                    sizeof(float) * static_cast<std::size_t>(run) * channelCount);
        done += run;
        pos += run;
        if (pos == dryRingFrames) pos = 0;
    }
}

void PluginBase::raisePeak(std::atomic<float>& peak, float value) {
    if (!(value > 0.0f)) return;
    float current = peak.load(std::memory_order_relaxed);
    while (value > current && !peak.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

namespace {

float absPeak(const AudioBlock& block) {
    if (block.data == nullptr) return 0.0f;
    const std::size_t count = static_cast<std::size_t>(block.frames) * block.channels;
    float peak = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float a = std::fabs(block.data[i]);
        if (a > peak) peak = a;
    }
    return peak;
}

}  // namespace

void PluginBase::measurePeaks(const AudioBlock* inputs, const AudioBlock& out) {
    if (inputs != nullptr) raisePeak(inPeak, absPeak(inputs[0]));
    raisePeak(outPeak, absPeak(out));
}

void PluginBase::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    if (inputCount == 0 || inputs == nullptr || inputs[0].data == nullptr) {
        out.frames = 0;
        inPeak.store(0.0f, std::memory_order_relaxed);
        outPeak.store(0.0f, std::memory_order_relaxed);
        grPeak.store(0.0f, std::memory_order_relaxed);
        stateResetPending = true;
        resetMeters();
        return;
    }

    AudioBlock silence;
    if (inputs[0].frames == 0) {
        // No input this period: play out what the latency still holds, then stand still.
        const std::uint32_t frames = std::min(out.frames, maxBlockFrames);
        if (!inputEnded) {
            out.frames = 0;
            return;
        }
        if (tailFrames == 0 || frames == 0 || out.channels == 0 ||
            tailSilence.size() < static_cast<std::size_t>(frames) * out.channels) {
            tailFrames = 0;
            out.frames = 0;
            return;
        }
        silence = inputs[0];
        silence.data = tailSilence.data();
        // Only what the latency holds: a whole period of it would be silence the stream never
        // had, heard as a hole before the next stream.
        silence.frames = std::min(frames, tailFrames);
        silence.channels = out.channels;
        inputs = &silence;
        tailFrames -= std::min(tailFrames, frames);
    } else {
        // At least one period of silence, so that every effect sees its input stop.
        const std::int32_t latency = latencySamples();
        tailFrames = std::max<std::uint32_t>((latency > 0 ? static_cast<std::uint32_t>(latency) : 0u) + ringOutFrames(), 1u);
    }

    const bool measuring = peakWindowFrames.load(std::memory_order_relaxed) > 0;
    const bool inPlace = inputs[0].data == out.data;

    const bool isBypassed = bypassed.load(std::memory_order_relaxed);
    const float target = isBypassed ? 0.0f : 1.0f;
    const bool fading = bypassMix != target;

    const std::uint32_t frames = std::min(inputs[0].frames, out.frames);
    out.frames = frames;
    if (frames == 0 || out.channels == 0 || out.data == nullptr) return;
    const std::uint32_t ch = out.channels;
    // Taken before the block: in place, the input's samples are gone once the effect ran.
    if (measuring && inPlace) raisePeak(inPeak, absPeak(inputs[0]));

    AudioBlock in = inputs[0];
    in.frames = frames;
    in.channels = ch;

    if (!fading) {
        const std::int32_t latency = latencySamples();
        dryDelayFrames = latency > 0 ? static_cast<std::uint32_t>(latency) : 0u;
    }

    // A block longer than the ring would overwrite its own oldest frames before they are read.
    const std::uint32_t delayLimit = dryRingFrames > frames ? dryRingFrames - frames : 0u;
    const bool ringUsable =
        !dryRing.empty() && ch == dryRingChannels && frames <= dryRingFrames && dryDelayFrames <= delayLimit;

    bool runEffect = false;
    bool bypassTail = false;

    if (!ringUsable) {
        bypassMix = target;
        fadeInHoldFrames = 0;
        if (isBypassed) {
            if (out.data != in.data) {
                std::memmove(out.data, in.data, sizeof(float) * static_cast<std::size_t>(frames) * ch);
            }
            bypassTail = true;
        } else {
            runEffect = true;
        }
    } else if (!fading && !isBypassed) {
        // Effects without latency need no history: a fade starts from the current input.
        if (dryDelayFrames != 0) writeDryRing(inputs, frames, ch);
        runEffect = true;
    } else {
        const std::uint32_t p = writeDryRing(inputs, frames, ch);
        const std::uint32_t ringStart = (dryRingFrames - dryDelayFrames + p) % dryRingFrames;
        if (!fading) {
            copyAlignedDry(out.data, frames, ringStart, ch);
            fadeInHoldFrames = 0;
            bypassTail = true;
        } else {
            const bool fadeIn = target > bypassMix;
            if (stateResetPending) {
                if (fadeIn) fadeInHoldFrames = dryDelayFrames;
                stateResetPending = false;
                resetState();
            }
            processPlugin(out, in);
            const float step = fadeIn ? bypassRampStep : -bypassRampStep;
            // Float steps of 1/960 drift; within half a step of the end counts as the end, so a
            // fade lasts exactly its length in frames.
            const float snap = 0.5f * bypassRampStep;
            float mix = bypassMix;
            std::uint32_t hold = fadeInHoldFrames;
            const float* ring = dryRing.data();
            std::uint32_t pos = ringStart;
            for (std::uint32_t i = 0; i < frames; ++i) {
                if (hold > 0 && fadeIn) {
                    --hold;
                } else {
                    mix += step;
                    if (fadeIn) {
                        if (mix >= 1.0f - snap) mix = 1.0f;
                    } else if (mix <= snap) {
                        mix = 0.0f;
                    }
                }
                float* o = out.data + static_cast<std::size_t>(i) * ch;
                const float* d = ring + static_cast<std::size_t>(pos) * ch;
                for (std::uint32_t c = 0; c < ch; ++c) o[c] = d[c] + (o[c] - d[c]) * mix;
                if (++pos == dryRingFrames) pos = 0;
            }
            bypassMix = mix;
            fadeInHoldFrames = fadeIn ? hold : 0u;
        }
    }

    if (runEffect) {
        if (stateResetPending) {
            stateResetPending = false;
            resetState();
        }
        processPlugin(out, in);
    }
    if (bypassTail) {
        stateResetPending = true;
        grPeak.store(0.0f, std::memory_order_relaxed);
        resetMeters();
    }

    // A read-modify-write, so a re-arm by the telemetry command between the read and the
    // count-down is not lost.
    if (measuring) {
        peakWindowFrames.fetch_sub(static_cast<std::int64_t>(out.frames), std::memory_order_relaxed);
        if (inPlace) {
            raisePeak(outPeak, absPeak(out));
        } else {
            measurePeaks(inputs, out);
        }
    }
}

void PluginBase::release() {
    if (prepared.exchange(false)) releasePlugin();
}

bool PluginBase::leavesGraphWhenDisabled() const {
    const char* f = format();
    return (f != nullptr && f[0] != '\0') || mayReportLatency() || latencyAtPrepare;
}

PluginParam* findPluginParam(PluginBase& effect, const char* id) {
    if (id == nullptr) return nullptr;
    const std::uint32_t count = effect.numParameters();
    for (std::uint32_t i = 0; i < count; ++i) {
        PluginParam* param = effect.parameter(i);
        if (param != nullptr && param->id != nullptr && std::strcmp(param->id, id) == 0) return param;
    }
    return nullptr;
}

}  // namespace kova
