/*
 * Turns the graph's finished blocks into what leaves it: monitor gains per cable, one mixed and
 * clamped block per bus for its recording side and its output sink, and the meter readings. For
 * each active bus, renderOutputStage adds the cables' blocks through ramped sends, then hands the
 * result to the loudness meter, the capture writer and the sink. Recording sides that accepted no
 * block are serviced afterwards. renderIdlePeriod covers time in which no stream delivers and
 * works out its frame count from the elapsed time. Ramps, fades, silent tails and clip holds
 * persist between calls in the OutputStageContext.
 */
#include "engine/core/render/output_stage.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/core/dsp/loudness_meter.h"
#include "engine/core/graph/audio_graph.h"
#include "engine/core/nodes/mixer_node.h"

namespace kova {

namespace {

const AudioBlock* blockOf(const OutputStageContext& ctx, std::uint32_t node) {
    return ctx.graph != nullptr ? ctx.graph->outputBlock(node) : nullptr;
}

bool hasAudio(const AudioBlock* block) { return block != nullptr && block->data != nullptr; }

// The finite check has to come before the clamp, because std::clamp passes a NaN through; an
// infinite gain also becomes 0 here, not kMaxSendGain.
float sendGain(const OutputStageContext& ctx, std::uint32_t c, std::uint32_t b) {
    if (!ctx.audible(c)) return 0.0f;
    const float g = ctx.mixMatrix[c][b];
    if (!std::isfinite(g)) return 0.0f;
    return std::clamp(g, 0.0f, kMaxSendGain);
}

bool recordingSideActive(const OutputStageContext& ctx, std::uint32_t b) {
    const CableMapping* mapping = ctx.captureCables[b].mapping;
    return mapping != nullptr && mapping->base != nullptr && mapping->header != nullptr &&
           SharedFields::load(mapping->header->captureActive) != 0;
}

bool busActive(const OutputStageContext& ctx, std::uint32_t b) {
    if (ctx.busOutputs[b].active) return true;
    if (recordingSideActive(ctx, b)) return true;
    // Tick 0 means that no reading was requested. The test nowTick >= tick keeps the unsigned
    // subtraction from wrapping to a huge age when the request is stamped later than nowTick.
    const std::uint64_t tick = ctx.busLoudnessRequestTick[b];
    return tick != 0 && ctx.nowTick >= tick && ctx.nowTick - tick <= kLoudnessRequestHoldMs;
}

// Leaves current equal to target with nothing remaining, the settled state in which mixSend
// applies a constant gain and starts no ramp until the gain changes.
void snapSend(MixGainRamp& ramp, float gain) {
    ramp.current = ramp.target = gain;
    ramp.remaining = 0;
    ramp.step = 0.0f;
}

void snapSends(OutputStageContext& ctx, std::uint32_t b) {
    if (ctx.mixGainRamp == nullptr) return;
    for (std::uint32_t c = 0; c < kCableCount; ++c) snapSend(ctx.mixGainRamp[c][b], sendGain(ctx, c, b));
}

// Adds one cable's block into a bus through its send ramp; returns the samples added.
std::size_t mixSend(MixGainRamp& ramp, float gain, std::uint32_t rampLength, const AudioBlock* block, float* bus,
                    std::size_t limit, std::uint32_t ch) {
    // A new gain starts a fresh ramp from the gain reached so far, so a change in the middle of a
    // ramp does not jump. From 0 to 1 at 48000 Hz the length is 20 * 48 = 960 frames and the step
    // 1/960.
    if (gain != ramp.target) {
        ramp.target = gain;
        ramp.remaining = std::max<std::uint32_t>(rampLength, 1);
        ramp.step = (gain - ramp.current) / static_cast<float>(ramp.remaining);
    }
    // Only a send that has settled at zero is skipped. One still ramping down to zero is mixed and
    // counted, so a mute fades out before the bus counts as silent.
    if (ramp.remaining == 0 && ramp.target == 0.0f) return 0;
    // With no audio there is nothing to smooth, so the ramp jumps to its end and the cable's next
    // block starts at the full gain.
    if (!hasAudio(block)) {
        ramp.current = ramp.target = gain;
        ramp.remaining = 0;
        return 0;
    }
    const std::size_t n = std::min(static_cast<std::size_t>(block->frames) * block->channels, limit);
    const float* in = block->data;
    if (ramp.remaining == 0) {
        const float g = ramp.target;
        for (std::size_t i = 0; i < n; ++i) bus[i] += in[i] * g;
        return n;
    }
    // Steps in the bus's frames, so the block has to be interleaved with the same ch channels; the
    // caller has already ruled out ch == 0.
    const std::size_t frames = n / ch;
    for (std::size_t f = 0; f < frames; ++f) {
        if (ramp.remaining > 0) {
            --ramp.remaining;
            // Counts back from the target instead of adding steps up, so rounding does not build
            // up and the last frame lands exactly on the target. In the 960-frame ramp from 0 to 1
            // the first frame gets 1 - 959/960 = 1/960.
            ramp.current = ramp.target - static_cast<float>(ramp.remaining) * ramp.step;
        }
        const float g = ramp.current;
        for (std::uint32_t k = 0; k < ch; ++k) bus[f * ch + k] += in[f * ch + k] * g;
    }
    return n;
}

void clampBus(float* bus, std::size_t samples) { capture_detail::clampSamples(bus, samples); }

void playOnBusOutput(BusOutputView& output, const float* bus, std::uint32_t frames, std::uint32_t ch) {
    if (!output.active || output.sink == nullptr || output.channels == 0) return;
    const float* data = bus;
    // A sink with another channel count needs the fold-down in scratch. If scratch is absent or
    // too small for the block, the output gets nothing this period.
    if (output.channels != ch) {
        if (ch > kMaxRingChannels || output.scratch == nullptr ||
            output.scratchSamples < static_cast<std::size_t>(output.channels) * frames) {
            return;
        }
        foldDownChannels(bus, frames, ch, output.scratch, output.channels);
        data = output.scratch;
    }
    AudioBlock none{};
    const AudioBlock in{const_cast<float*>(data), frames, output.channels, output.sampleRate};
    output.sink->process(none, &in, 1);
}

float channelPeak(const AudioBlock& block, std::uint32_t channel) {
    float peak = 0.0f;
    const std::uint32_t ch = block.channels;
    if (ch == 0) return 0.0f;
    // A channel the block does not have reads channel 0, so a mono source shows the same peak on
    // both meters.
    const std::uint32_t k = channel < ch ? channel : 0;
    for (std::uint32_t f = 0; f < block.frames; ++f) {
        const float x = block.data[static_cast<std::size_t>(f) * ch + k];
        if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
    }
    return std::min(peak, 1.0f);
}

using Floats4 = float __attribute__((vector_size(16)));

// Both channels' peaks of a stereo block in one pass, two frames a step: a non-finite sample
// fails the comparison with the largest float and counts as 0, as in channelPeak.
void stereoPeaks(const AudioBlock& block, float& left, float& right) {
    const Floats4 largest = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    const Floats4 zero = {};
    Floats4 m = zero;
    const float* x = block.data;
    const std::uint32_t frames = block.frames;
    std::uint32_t f = 0;
    for (; f + 2 <= frames; f += 2) {
        Floats4 v;
        __builtin_memcpy(&v, x + 2 * f, sizeof(v));
        // Takes the absolute value by comparison. A NaN fails this test and the next one, where it
        // becomes zero along with infinities, so m only ever holds finite peaks.
        v = v < zero ? -v : v;
        v = v <= largest ? v : zero;
        m = v > m ? v : m;
    }
    // Two interleaved stereo frames fill the lanes as left, right, left, right, so lanes 0 and 2
    // belong to the left channel and 1 and 3 to the right.
    float l = std::max(m[0], m[2]);
    float r = std::max(m[1], m[3]);
    // Runs at most once, for the last frame of an odd count.
    for (; f < frames; ++f) {
        if (std::isfinite(x[2 * f])) l = std::max(l, std::fabs(x[2 * f]));
        if (std::isfinite(x[2 * f + 1])) r = std::max(r, std::fabs(x[2 * f + 1]));
    }
    left = std::min(l, 1.0f);
    right = std::min(r, 1.0f);
}

// Meter feeds of one period, two stereo meters at a time in one pass when their frames agree;
// each meter's readings are those of its own feed.
class MeterFeeds {
public:
    // A stereo meter is not fed at once but kept until a matching one arrives. Only its sample
    // pointer is stored, so the samples must stay valid and unchanged until the pair is fed or
    // flush runs.
    void add(LoudnessMeter* meter, const float* samples, std::uint32_t frames) {
        if (waiting_ != nullptr && waitingFrames_ == frames && waiting_->pairsWith(*meter)) {
            LoudnessMeter::feedPair(*waiting_, waitingSamples_, *meter, samples, frames);
            waiting_ = nullptr;
            return;
        }
        // The waiting meter cannot pair with this one, so it is fed alone before its slot is
        // reused.
        flush();
        if (meter->measuredChannels() == 2 && meter->inputChannels() == 2) {
            waiting_ = meter;
            waitingSamples_ = samples;
            waitingFrames_ = frames;
        } else {
            meter->feed(samples, frames);
        }
    }
    void flush() {
        if (waiting_ != nullptr) waiting_->feed(waitingSamples_, waitingFrames_);
        waiting_ = nullptr;
    }

private:
    LoudnessMeter* waiting_ = nullptr;
    const float* waitingSamples_ = nullptr;
    std::uint32_t waitingFrames_ = 0;
};

void reduceHold(std::int32_t& hold, std::uint32_t frames) {
    if (hold <= 0) return;
    // hold is positive here, so the unsigned cast keeps its value, and comparing first stops the
    // count at 0 instead of going negative.
    hold = frames >= static_cast<std::uint32_t>(hold) ? 0 : hold - static_cast<std::int32_t>(frames);
}

}  // namespace

void applyMonitorGains(OutputStageContext& ctx, std::uint32_t frames) {
    if (ctx.monitorMixer == nullptr) return;
    const double rate = ctx.graphRate;
    // Share of a full 0 to 1 fade that this block covers: 480 frames at 48000 Hz with 0.02 s give
    // 480 / 960 = 0.5, so the fade takes two blocks. The lower bound of 1 avoids a division by
    // zero when the rate is 0.
    const auto step = [&](double seconds) {
        return static_cast<float>(static_cast<double>(frames) / std::max(rate * seconds, 1.0));
    };
    std::uint32_t input = 0;
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        // Cables without a source do not use up a mixer input, so input numbers follow the order
        // of the sourced cables, not the cable index. The mixer has to be wired in that same
        // order.
        if (!ctx.hasSource[c]) continue;
        const float base = ctx.mixMatrixValid ? ctx.cableMonitorGain[c] : ctx.cableGain[c];
        float& fade = ctx.cableReleaseFade[c];
        if (ctx.released(c)) {
            if (fade < 1.0f) fade = std::min(fade + step(0.02), 1.0f);
        } else {
            // A cable that is not released is silenced at once; only the way back is gradual, over
            // 20 ms.
            fade = 0.0f;
        }
        float& duck = ctx.cableDuckGain[c];
        // Ducking falls over 10 ms and recovers over 35 ms. Both move from the present value, so a
        // request that flips midway causes no jump.
        if (ctx.cableDuckRequested[c] == 0) {
            if (duck < 1.0f) duck = std::min(duck + step(0.035), 1.0f);
        } else {
            duck = std::max(duck - step(0.01), 0.0f);
        }
        const float gain = ctx.audible(c) ? base * fade * duck : 0.0f;
        if (input < MixerNode::kMaxInputs) ctx.monitorMixer->setGain(input, gain);
        ++input;
    }
}

void renderOutputStage(OutputStageContext& ctx, std::uint32_t frames) {
    const std::uint32_t ch = ctx.graphChannels;

    // 1. Master meter (fed with the bus meters below; the graph's blocks last the period).
    MeterFeeds meters;
    if (ctx.masterLoudness != nullptr && frames != 0) {
        const AudioBlock* master = blockOf(ctx, ctx.masterNodeId);
        if (hasAudio(master) && master->frames != 0) {
            meters.add(ctx.masterLoudness, master->data, std::min(master->frames, frames));
        }
    }

    // 2-4. Which buses carry audio this period, and the end of every cable's chain.
    const std::uint32_t rampLength = 20u * ((ctx.graphRate != 0 ? ctx.graphRate : 48000u) / 1000u);
    bool active[kBusCount] = {};
    bool anyActive = false;
    for (std::uint32_t b = 0; b < kBusCount; ++b) {
        // Decided once per bus and kept for the period, since the recording flag lies in a header
        // shared with the driver and could change between two reads.
        active[b] = ctx.busInUse[b] && busActive(ctx, b);
        anyActive = anyActive || active[b];
    }
    const AudioBlock* cableOut[kCableCount] = {};
    if (anyActive) {
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            if (ctx.hasSource[c]) cableOut[c] = blockOf(ctx, ctx.cableOutputNodeId[c]);
        }
    }

    // 5. The buses.
    bool silentBus[kBusCount] = {};
    for (std::uint32_t b = 0; b < kBusCount; ++b) {
        ctx.captureWritten[b] = false;
        if (!active[b]) {
            if (ctx.busInUse[b] && ctx.busLoudness[b] != nullptr) ctx.busLoudness[b]->feedSilence(frames);
            // Nobody hears this bus: its sends stand at their gains, so that a take begun later
            // starts with what the cable sounds now, not with a ramp from before.
            snapSends(ctx, b);
            continue;
        }
        float* bus = ctx.busMixBuffer[b];
        const std::size_t samples = static_cast<std::size_t>(frames) * ch;
        // captureWritten is already false here, so a bus skipped for want of a usable buffer still
        // has its recording side serviced in step 6.
        if (bus == nullptr || ch == 0 || ctx.busMixSamples[b] < samples) continue;
        std::fill(bus, bus + samples, 0.0f);
        std::size_t largest = 0;
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            if (!ctx.hasSource[c]) continue;
            const float gain = sendGain(ctx, c, b);
            // The longest contribution sets the bus's length; where a shorter block ends, the
            // cleared buffer or the other cables' audio remains.
            largest = std::max(largest, mixSend(ctx.mixGainRamp[c][b], gain, rampLength, cableOut[c], bus, samples, ch));
        }
        const auto framesOut = static_cast<std::uint32_t>(largest / ch);
        clampBus(bus, largest);
        if (framesOut == 0) {
            // A bus that just fell silent (a mute's ramp ended, its streams stopped) sends a short
            // silence first: its recording side's converter and its device's sink hold the
            // ramp's last frames, which would otherwise open the next sound.
            const std::uint32_t tail = std::min(frames, ctx.busSilentTail[b]);
            // While some tail is left, the cleared bus is sent as a real block of silence. Only
            // once it is used up does the bus count as silent for the fade decision in step 6.
            if (tail == 0) {
                silentBus[b] = true;
                continue;
            }
            ctx.busSilentTail[b] -= tail;
            ctx.captureWritten[b] = writeCableCapture(ctx.captureCables[b], bus, tail, ch, ctx.captureAnchored);
            playOnBusOutput(ctx.busOutputs[b], bus, tail, ch);
            continue;
        }
        // Every period with sound refills the tail, so the next silence starts with its full
        // length.
        ctx.busSilentTail[b] = kBusSilentTailFrames;
        // Each bus keeps its own mix buffer through the period, so its meter may run later.
        if (ctx.busLoudness[b] != nullptr) meters.add(ctx.busLoudness[b], bus, framesOut);
        ctx.captureWritten[b] = writeCableCapture(ctx.captureCables[b], bus, framesOut, ch, ctx.captureAnchored);
        playOnBusOutput(ctx.busOutputs[b], bus, framesOut, ch);
    }
    // Feeds the meter still waiting for a partner; without this, the last of an odd number of
    // stereo meters would miss the period.
    meters.flush();

    // 6. Recording sides that got no audio are still serviced; one whose bus was mixed and held
    // nothing this period was armed in silence.
    for (std::uint32_t b = 0; b < kBusCount; ++b) {
        if (ctx.captureWritten[b]) continue;
        // This has to precede the marking below: on a new stream generation the writer resets the
        // fade state to undecided, which would overwrite a mark made earlier.
        writeCableCapture(ctx.captureCables[b], nullptr, 0, 0, ctx.captureAnchored);
        if (silentBus[b]) markCaptureArmedInSilence(ctx.captureCables[b]);
    }

    // 7. Peak and clip meters from each cable's input at the graph rate.
    const float decay =
        ctx.graphRate != 0 ? static_cast<float>(std::exp(static_cast<double>(frames) / (ctx.graphRate * -0.3))) : 0.0f;
    // A clip indication lasts 1.2 s, which is 57600 frames at 48000 Hz, and each new clip restarts
    // it.
    const auto hold = static_cast<std::int32_t>(std::trunc(ctx.graphRate * 1.2));
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        if (!ctx.hasSource[c]) continue;
        if (!ctx.audible(c)) {
            ctx.cablePeakL[c] = ctx.cablePeakR[c] = 0.0f;
            ctx.cableClipHold[c] = 0;
            continue;
        }
        float left = 0.0f;
        float right = 0.0f;
        const AudioBlock* source = blockOf(ctx, ctx.cableSourceNodeId[c]);
        if (hasAudio(source) && source->channels == 2) {
            stereoPeaks(*source, left, right);
        } else if (hasAudio(source)) {
            left = channelPeak(*source, 0);
            right = channelPeak(*source, 1);
        }
        // A louder peak shows at once, while a falling one decays with a 0.3 s time constant: 480
        // frames at 48000 Hz multiply it by about 0.967.
        ctx.cablePeakL[c] = std::max(ctx.cablePeakL[c] * decay, left);
        ctx.cablePeakR[c] = std::max(ctx.cablePeakR[c] * decay, right);
        if (left >= 0.997f || right >= 0.997f) {
            ctx.cableClipHold[c] = hold;
        } else {
            reduceHold(ctx.cableClipHold[c], frames);
        }
    }
}

namespace {

void serviceRecordingSides(OutputStageContext& ctx) {
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        writeCableCapture(ctx.captureCables[c], nullptr, 0, 0, ctx.captureAnchored);
        ctx.captureWritten[c] = false;
    }
}

}  // namespace

void renderIdlePeriod(OutputStageContext& ctx, double elapsedUs, std::uint32_t rate, IdleMeters meters) {
    // Written as a negated comparison so that a NaN duration is rejected too.
    if (rate == 0 || !(elapsedUs > 0.0)) return;
    const double due = rate * elapsedUs * 0.000001;
    if (!(due > 0.0)) return;
    // Compared as a double before the cast, since converting a value too large for the integer
    // type is undefined. For scale, 10000 us at 48000 Hz give 480 frames.
    const std::uint32_t frames = due >= kMaxIdleFrames ? kMaxIdleFrames : static_cast<std::uint32_t>(due);
    if (frames == 0) return;
    // Held leaves peaks, loudness, sends and fade marks as they are; only the recording sides are
    // kept going.
    if (meters == IdleMeters::Held) {
        serviceRecordingSides(ctx);
        return;
    }

    // The same 0.3 s decay as in renderOutputStage, as 1 / 0.3 is 3.3333333, so peaks fall equally
    // fast with or without audio.
    const auto decay = static_cast<float>(std::exp(-3.3333333 / rate * frames));
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        if (!ctx.hasSource[c]) continue;
        for (float* peak : {&ctx.cablePeakL[c], &ctx.cablePeakR[c]}) {
            *peak *= decay;
            // An exponential decay only creeps towards zero, so tiny values are cut to exactly 0.
            if (*peak < 0.000001f) *peak = 0.0f;
        }
        reduceHold(ctx.cableClipHold[c], frames);
    }
    if (ctx.loudnessConfigured) {
        if (ctx.masterLoudness != nullptr) ctx.masterLoudness->feedSilence(frames);
        for (std::uint32_t b = 0; b < kBusCount; ++b) {
            if (ctx.busInUse[b] && ctx.busLoudness[b] != nullptr) ctx.busLoudness[b]->feedSilence(frames);
        }
    }
    // No stream delivers: nothing sounds on any bus, so every send stands at its gain and the
    // next sound, or a take begun now, starts at the present level.
    for (std::uint32_t b = 0; b < kBusCount; ++b) snapSends(ctx, b);
    serviceRecordingSides(ctx);
    // Comes after the servicing for the same reason as in step 6: a stream first seen there has
    // just had its fade state reset.
    for (const CaptureCable& cable : ctx.captureCables) markCaptureArmedInSilence(cable);
}

}  // namespace kova
