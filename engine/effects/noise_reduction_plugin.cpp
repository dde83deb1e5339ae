/*
 * Reduces noise by cutting each channel into backend frames, running a neural backend on them and
 * mixing the result with an equally delayed dry signal. Preparing picks the backend and sizes the
 * rings; a block then goes through optional resampling, frame processing, the rings, the mix and
 * resampling back. With a spectral tap the floor and gate act on the spectrum, otherwise they act
 * per sample in the mix. Channel 0 must run first in a block, because linked channels copy its
 * queued frames. Scratch buffers are shared by the channels, so these run one after another.
 */
#include "engine/effects/noise_reduction_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/effects/dynamics_support.h"
#include "engine/effects/nr/dfn3_backend.h"
#include "engine/effects/nr/rnnoise_backend.h"
#include "engine/effects/param_value.h"
#include "engine/effects/plugin_registry.h"
#include "engine/process/engine_log.h"

namespace kova {

namespace {

// Indexes into params_; the order must match the records built in the constructor.
enum : std::uint32_t { kMaxAttenuation = 0, kListen, kVadGate };

// The gate comes before listen here, the reverse of the parameter order, so presets are applied
// field by field.
struct NrPreset {
    const char* name;
    float maxAttenuation;
    float vadGate;
    float listen;
};

constexpr NrPreset kPresets[NoiseReductionPlugin::kNumPresets] = {
    {"Quiet room", 12.0f, 0.0f, 0.0f},       {"Home office", 24.0f, 0.0f, 0.0f},
    {"Keyboard & mouse", 30.0f, 0.0f, 0.0f}, {"Air conditioning", 20.0f, 0.0f, 0.0f},
    {"Street & traffic", 28.0f, 0.0f, 0.0f}, {"Cafe & chatter", 32.0f, 1.0f, 0.0f},
};

// Input band names come first, then output band names, so a single offset from kMeterInputBands
// serves both halves.
constexpr const char* kBandNames[2 * NrBandMeters::kBands] = {
    "b0", "b1", "b2",  "b3",  "b4",  "b5",  "b6",  "b7",  "b8",  "b9",  "b10", "b11", "b12", "b13", "b14", "b15",
    "k0", "k1", "k2",  "k3",  "k4",  "k5",  "k6",  "k7",  "k8",  "k9",  "k10", "k11", "k12", "k13", "k14", "k15",
};

// The spectral path is used only when the backend reports exactly these figures. The latency is
// three frames, 3 * 480 = 1440 samples, which the four-slot input history depends on.
constexpr std::uint32_t kSpectralRate = 48000;
constexpr std::uint32_t kSpectralFrame = 480;
constexpr std::uint32_t kSpectralLatency = 1440;
constexpr std::uint32_t kMaxDelayFrames = 7;
// Counted in backend frames: with 480 samples at 48 kHz a frame lasts 10 ms, so the hold is 300 ms
// and relinking takes one second.
constexpr std::uint32_t kGateHoldFrames = 30;
constexpr std::uint32_t kRelinkFrames = 100;
constexpr float kMaxBackendSample = 64.0f;
constexpr float kMaxInputSample = 16.0f;

// NaN and infinity become 0, because a single such sample could stay in the recursive state of the
// stages that follow.
float sanitise(float v) { return std::isfinite(v) ? std::clamp(v, -kMaxInputSample, kMaxInputSample) : 0.0f; }

bool usableSample(float v) { return std::isfinite(v) && std::fabs(v) <= kMaxBackendSample; }

// Quick to rise and slow to fall; a non-finite result restarts at 0 instead of sticking in the
// envelope for good.
float follow(float envelope, float target) {
    const float next = envelope + (target - envelope) * (target > envelope ? 0.75f : 0.2f);
    return std::isfinite(next) ? next : 0.0f;
}

float magnitude(const float* bin) { return std::sqrt(bin[0] * bin[0] + bin[1] * bin[1]); }

}  // namespace

NoiseReductionPlugin::NoiseReductionPlugin()
    : params_{{
          PluginParam("max_attenuation", "Reduction", 6.0f, 60.0f, 24.0f, ParamUnit::Db, ParamCurve::Linear,
                      ParamShownAs::Knob, false, "", 0.0f, 0, nullptr, 0),
          PluginParam("listen", "Listen", 0.0f, 1.0f, 0.0f, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Toggle,
                      false, "", 1.0f, 2, nullptr, 0),
          PluginParam("vad_gate", "Voice Gate", 0.0f, 1.0f, 0.0f, ParamUnit::None, ParamCurve::Linear,
                      ParamShownAs::Toggle, true, "", 1.0f, 2, nullptr, 0),
      }},
      transform_(std::make_unique<SpectralTransform>()) {}

NoiseReductionPlugin::~NoiseReductionPlugin() { clearState(); }

// An index out of range yields parameter 0, never null, so a caller cannot use null to find the
// end of the list.
const PluginParam* NoiseReductionPlugin::parameter(std::uint32_t index) const {
    return &params_[index < kNumParameters ? index : 0];
}

PluginParam* NoiseReductionPlugin::parameter(std::uint32_t index) {
    return &params_[index < kNumParameters ? index : 0];
}

const char* NoiseReductionPlugin::presetName(std::uint32_t index) const {
    return index < kNumPresets ? kPresets[index].name : "";
}

// An unknown index returns false before anything is written, so the current settings stay whole.
bool NoiseReductionPlugin::loadPreset(std::uint32_t index) {
    if (index >= kNumPresets) return false;
    params_[kMaxAttenuation].setClamped(kPresets[index].maxAttenuation);
    params_[kVadGate].setClamped(kPresets[index].vadGate);
    params_[kListen].setClamped(kPresets[index].listen);
    return true;
}

// Any index without a name of its own reads as "vad", while meterValue gives 0 for an index it
// does not know.
const char* NoiseReductionPlugin::meterName(std::uint32_t index) const {
    switch (index) {
        case kMeterBackend: return "backend";
        case kMeterAtten: return "atten";
        case kMeterFail: return "nrfail";
        default: break;
    }
    if (index >= kMeterInputBands && index < kMeterAtten) return kBandNames[index - kMeterInputBands];
    return "vad";
}

float NoiseReductionPlugin::meterValue(std::uint32_t index) const {
    switch (index) {
        case kMeterVad: return vad_.load(std::memory_order_relaxed);
        case kMeterBackend: return static_cast<float>(backendMeter_.load(std::memory_order_relaxed));
        case kMeterAtten: return atten_.load(std::memory_order_relaxed);
        case kMeterFail: return nrfail_.load(std::memory_order_relaxed);
        default: break;
    }
    if (index >= kMeterInputBands && index < kMeterOutputBands) return bands_.inputLevel(index - kMeterInputBands);
    if (index >= kMeterOutputBands && index < kMeterAtten) return bands_.outputLevel(index - kMeterOutputBands);
    return 0.0f;
}

std::unique_ptr<NRBackend> NoiseReductionPlugin::createBackend(bool rnnoise) {
    if (rnnoise) return std::make_unique<RNNoiseBackend>();
    return std::make_unique<DFN3Backend>();
}

// Clearing prepared_ together with the channels sends processPlugin down its pass-through path
// until the next successful prepare.
void NoiseReductionPlugin::clearState() {
    channels_.clear();
    prepared_ = false;
}

// Zero arguments take defaults of 4096 frames, one channel and 48000 Hz. An unchanged format
// returns early and keeps the running state. Otherwise the old channels go first, and a resampler
// that fails to start returns false with the effect still unprepared; a backend that fails to
// start does not.
bool NoiseReductionPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    const std::uint32_t maxBlock = maxFrames != 0 ? maxFrames : 4096u;
    const std::uint32_t count = channelCount != 0 ? channelCount : 1u;
    const std::uint32_t hostRate = rate != 0 ? rate : 48000u;
    if (prepared_ && count == formatChannels_ && hostRate == hostRate_ && maxBlock == maxBlock_) return true;
    clearState();

    // A backend that cannot start is kept unready: its frames fail, so the channel passes the
    // dry signal (latency aligned) and "nrfail" reads 1, while the graph around it plays on.
    fallback_ = false;
    bool backendMissing = false;
    // Built aside and moved into channels_ after the resamplers have started, so a failure there
    // leaves no half-built channels behind.
    std::vector<std::unique_ptr<NrChannelState>> states;
    for (std::uint32_t c = 0; c < count; ++c) {
        auto state = std::make_unique<NrChannelState>();
        state->main = createBackend(fallback_);
        bool started = state->main != nullptr && state->main->init(nullptr);
        // Channel 0 alone decides on the fallback, and later channels follow it, so that the rate,
        // frame size and latency read from channel 0 hold for them as well.
        if (!started && c == 0 && !fallback_) {
            logWide(u"[KOVA NR] DeepFilterNet3 unavailable \u2014 falling back to RNNoise\n");
            fallback_ = true;
            state->main = createBackend(true);
            started = state->main != nullptr && state->main->init(nullptr);
        }
        if (!started) backendMissing = true;
        if (c == 0) {
            const NRBackendInfo info = state->main ? state->main->info() : NRBackendInfo{};
            backendRate_ = info.sampleRate != 0 ? info.sampleRate : 48000u;
            frameSize_ = info.frameSize != 0 ? info.frameSize : 480u;
            backendLatency_ = info.latencySamples;
            spectral_ = state->main != nullptr && state->main->hasSpectralTap() && backendRate_ == kSpectralRate &&
                        frameSize_ == kSpectralFrame && backendLatency_ == kSpectralLatency;
            if (started && !fallback_ && !spectral_) {
                logWide(u"[KOVA NR] model has no spectral tap \u2014 the floor falls back to a wet/dry blend\n");
            }
        }
        // A backend without voice detection gets a second one beside it, whose voice value is used
        // and whose audio is discarded.
        if (state->main != nullptr && !state->main->providesVad()) {
            state->voice = std::make_unique<RNNoiseBackend>();
            if (!state->voice->init(nullptr)) backendMissing = true;
        }
        state->first = c == 0;
        states.push_back(std::move(state));
    }
    if (backendMissing) logWide(u"[KOVA NR] a backend could not start \u2014 passing the input through\n");

    resample_ = hostRate != backendRate_;
    if (resample_) {
        for (auto& state : states) {
            if (!state->up.init(hostRate, backendRate_, 2) || !state->down.init(backendRate_, hostRate, 2)) return false;
        }
    }

    const double toBackend = static_cast<double>(backendRate_) / static_cast<double>(hostRate);
    // Room for the most samples a block can become, with 32 to spare. For 512 frames at 44100 Hz
    // into 48000 Hz: 557 + 32 = 589 up, then 541 + 32 = 573 down.
    upMax_ = resample_ ? static_cast<std::uint32_t>(std::trunc(maxBlock * toBackend)) + 32u : maxBlock;
    downMax_ = resample_ ? static_cast<std::uint32_t>(std::trunc(upMax_ / toBackend)) + 32u : upMax_;
    // Zeros that cover the varying output count of the resamplers, so a block can still be read in
    // full. At 44100 Hz from 48000 Hz this is 59 + 64 = 123.
    const std::uint32_t downPrefill =
        resample_ ? static_cast<std::uint32_t>(std::lround(static_cast<double>(hostRate) * 64.0 / backendRate_)) + 64u
                  : 0u;
    // The dry ring holds the most: its prefill of one frame plus the backend latency, and on top
    // of that a whole block before the read.
    const std::uint32_t ringCapacity = frameSize_ + backendLatency_ + 64u + upMax_;
    const std::uint32_t outCapacity = resample_ ? downPrefill + maxBlock + 64u + downMax_ : 0u;

    for (auto& state : states) {
        state->accumulator.assign(frameSize_, 0.0f);
        state->fill = 0;
        // One frame of prefill means a block never waits for a frame to fill: after each block the
        // wet ring holds frameSize_ minus fill samples. The dry ring gets the backend latency on
        // top, because the backend's output lags its input by that much.
        state->wet.reset(ringCapacity, frameSize_);
        state->dry.reset(ringCapacity, frameSize_ + backendLatency_);
        state->gate.reset(ringCapacity, frameSize_);
        state->fail.reset(ringCapacity, frameSize_);
        state->out.reset(outCapacity, downPrefill);
    }
    channels_ = std::move(states);
    // Must follow the move into channels_, since the copy reads channel 0 from there. Resampled
    // channels are never linked, as the comparison of inputs is skipped for them.
    for (std::uint32_t c = 1; c < count; ++c) {
        if (!resample_ && copyStateFromFirst(*channels_[c])) channels_[c]->linked = true;
    }

    const double r = static_cast<double>(backendRate_);
    // Per-sample decay factors with time constants of 5 ms for the gate opening, 80 ms for its
    // closing and 20 ms for the floor and listen glides.
    gateAttack_ = static_cast<float>(std::exp(-200.0 / r));
    gateRelease_ = static_cast<float>(std::exp(-12.5 / r));
    smoothing_ = static_cast<float>(std::exp(-50.0 / r));
    // The backend latency in frames, rounded to the nearest: (240 + 1440) / 480 gives 3. The cap
    // of 7 keeps it within the eight-entry voice history.
    delayFrames_ = std::min((frameSize_ / 2 + backendLatency_) / frameSize_, kMaxDelayFrames);
    bands_.prepare(r, frameSize_, delayFrames_);

    inScratch_.assign(maxBlock, 0.0f);
    outScratch_.assign(maxBlock, 0.0f);
    upScratch_.assign(upMax_, 0.0f);
    wetScratch_.assign(upMax_, 0.0f);
    dryScratch_.assign(upMax_, 0.0f);
    gateScratch_.assign(upMax_, 0.0f);
    failScratch_.assign(upMax_, 0.0f);
    downScratch_.assign(downMax_, 0.0f);
    frameIn_.assign(frameSize_, 0.0f);
    frameOut_.assign(frameSize_, 0.0f);
    voiceOut_.assign(frameSize_, 0.0f);
    // A partly filled accumulator can complete one frame more than upMax_ / frameSize_, and one
    // slot stays spare. The queue drops frames once it is full.
    queue_.reset(upMax_ / frameSize_ + 2u, frameSize_);

    const std::uint32_t total = frameSize_ + backendLatency_;
    // With 480 + 1440 samples the latency is 1920 when the rates match. At a host rate of 44100 Hz
    // it is 1764 + 123 = 1887 host samples.
    latency_ = resample_ ? static_cast<std::int32_t>(std::lround(total * static_cast<double>(hostRate) / r) + downPrefill)
                         : static_cast<std::int32_t>(total);
    ringOut_ = static_cast<std::uint32_t>(std::ceil(frameSize_ * static_cast<double>(hostRate) / r));

    backendMeter_.store(spectral_ ? 1 : 0, std::memory_order_relaxed);
    formatChannels_ = count;
    hostRate_ = hostRate;
    maxBlock_ = maxBlock;
    prepared_ = true;
    return true;
}

void NoiseReductionPlugin::releasePlugin() {
    clearState();
    spectral_ = false;
    ringOut_ = 0;
    backendMeter_.store(0, std::memory_order_relaxed);
    formatChannels_ = hostRate_ = maxBlock_ = 0;
    bands_.clear();
}

// Brings the backend, voice detector and spectral state level with channel 0. The dither state
// comes along, so equal input then gives bit-equal frames. Rings, accumulator and gate envelopes
// are not copied; each channel keeps its own. A false return can come after the main backend was
// already copied.
bool NoiseReductionPlugin::copyStateFromFirst(NrChannelState& ch) {
    NrChannelState& first = *channels_[0];
    if (&ch == &first || !ch.main || !first.main || !ch.main->copyStateFrom(first.main.get())) return false;
    if (ch.voice && (!first.voice || !ch.voice->copyStateFrom(first.voice.get()))) return false;
    ch.spectral = first.spectral;
    return true;
}

void NoiseReductionPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    std::uint32_t n = std::min(out.frames, in.frames);
    const std::uint32_t count = static_cast<std::uint32_t>(channels_.size());
    // Without a matching prepared format the input is passed through undelayed if both layouts
    // agree; otherwise the output reports 0 frames. The copy allows for overlapping buffers.
    if (!prepared_ || n == 0 || in.channels == 0 || in.channels != count || out.channels != in.channels) {
        const bool copy = in.data != nullptr && out.data != nullptr && in.channels == out.channels && n > 0;
        if (copy && out.data != in.data) {
            std::memmove(out.data, in.data, sizeof(float) * static_cast<std::size_t>(n) * in.channels);
        }
        out.frames = copy ? n : 0;
        return;
    }
    // The scratch buffers hold maxBlock_ samples, so a longer block is cut and out.frames reports
    // the shorter length.
    n = std::min(n, maxBlock_);

    const float attenuation = std::clamp(loadParamValue(params_[kMaxAttenuation]), 6.0f, 60.0f);
    // Decibels to a linear gain: 24 dB of reduction leaves a floor of about 0.063.
    floorGain_ = std::pow(10.0f, -attenuation / 20.0f);
    listen_ = loadParamValue(params_[kListen]) >= 0.5f;
    voiceGate_ = loadParamValue(params_[kVadGate]) >= 0.5f;
    atten_.store(attenuation, std::memory_order_relaxed);
    queue_.count = 0;

    // Identical input runs the backend once: linked channels take channel 0's frames.
    if (!resample_) {
        for (std::uint32_t c = 1; c < count; ++c) {
            NrChannelState& ch = *channels_[c];
            bool same = true;
            // Compares bits, not values, so 0.0 and -0.0 count as different while equal NaN
            // patterns match. The scan stops at the first difference.
            for (std::uint32_t f = 0; f < n && same; ++f) {
                same = std::memcmp(&in.data[static_cast<std::size_t>(f) * count + c],
                                   &in.data[static_cast<std::size_t>(f) * count], sizeof(float)) == 0;
            }
            ch.identical = same;
            // Runs before channel 0 takes this block, so its state is still the one left by the
            // shared past, and the parting channel carries on from there without a jump.
            if (ch.linked && !same) {
                copyStateFromFirst(ch);
                ch.linked = false;
                ch.runCount = 0;
            } else if (!ch.linked && same && ch.runCount >= kRelinkFrames) {
                if (copyStateFromFirst(ch)) ch.linked = true;
                ch.runCount = 0;
            }
        }
    }

    float voice = 0.0f;
    for (std::uint32_t c = 0; c < count; ++c) {
        NrChannelState& ch = *channels_[c];
        // A channel is read in full before its own output is written, and other channels' samples
        // are left alone, so input and output may be the same buffer.
        for (std::uint32_t f = 0; f < n; ++f) inScratch_[f] = sanitise(in.data[static_cast<std::size_t>(f) * count + c]);
        processChannel(ch, inScratch_.data(), outScratch_.data(), n);
        for (std::uint32_t f = 0; f < n; ++f) out.data[static_cast<std::size_t>(f) * count + c] = outScratch_[f];
        voice = std::max(voice, ch.delayedVoice);
    }
    vad_.store(voice, std::memory_order_relaxed);

    bool failed = false;
    for (const auto& ch : channels_) {
        // The fail meter joins backend health with frameFailed, which the mix sets when it had to
        // fall back on the dry signal.
        if (!ch->main) continue;
        failed = failed || !ch->main->isHealthy() || ch->frameFailed || (ch->voice && !ch->voice->isHealthy());
    }
    nrfail_.store(failed ? 1.0f : 0.0f, std::memory_order_relaxed);
    out.frames = n;
}

void NoiseReductionPlugin::processChannel(NrChannelState& ch, const float* in, float* out, std::uint32_t n) {
    // Channel 0 starts a new queue for the block; the others rewind to its first frame.
    if (ch.first) {
        queue_.count = 0;
    } else {
        queue_.readIndex = 0;
    }
    ch.frameFailed = false;

    const float* stream = in;
    std::uint32_t m = n;
    if (resample_) {
        m = ch.up.process(in, n, upScratch_.data(), upMax_);
        stream = upScratch_.data();
    }
    ch.dry.write(stream, m);
    // Blocks and frames need not line up: 512 samples from an empty accumulator run one frame and
    // leave 32 waiting, and the wet ring then holds 480 + 480 - 512 = 448.
    for (std::uint32_t i = 0; i < m; ++i) {
        ch.accumulator[ch.fill++] = stream[i];
        if (ch.fill == frameSize_) {
            runFrame(ch);
            ch.fill = 0;
        }
    }

    // All four rings are read by the same count, so index i refers to one moment in the wet, dry,
    // gate and fail signals.
    ch.wet.read(wetScratch_.data(), m);
    ch.dry.read(dryScratch_.data(), m);
    ch.gate.read(gateScratch_.data(), m);
    ch.fail.read(failScratch_.data(), m);
    mix(ch, m);
    if (!resample_) {
        std::memcpy(out, wetScratch_.data(), sizeof(float) * m);
        return;
    }
    const std::uint32_t produced = ch.down.process(wetScratch_.data(), m, downScratch_.data(), downMax_);
    // The resampler's count varies from block to block; the ring evens it out so that exactly n
    // samples leave.
    ch.out.write(downScratch_.data(), produced);
    ch.out.read(out, n);
}

void NoiseReductionPlugin::runFrame(NrChannelState& ch) {
    float* frame = frameOut_.data();
    float voice = 0.0f;
    bool success = false;
    bool reused = false;
    if (!ch.first && ch.linked) {
        // The queued frame already carries channel 0's floor and gate, so the reusing channel
        // skips the backend and the spectral stage. Its own state there goes stale until
        // copyStateFromFirst refreshes it.
        if (ch.identical && queue_.readIndex < queue_.count) {
            std::memcpy(frame, queue_.frame(queue_.readIndex), sizeof(float) * frameSize_);
            voice = queue_.voice(queue_.readIndex);
            success = queue_.success(queue_.readIndex) > 0.5f;
            ++queue_.readIndex;
            reused = true;
        } else {
            copyStateFromFirst(ch);
            ch.linked = false;
            ch.runCount = 0;
        }
    }
    if (!reused) success = runBackendFrame(ch, frame, voice);

    voice = std::isfinite(voice) ? std::clamp(voice, 0.0f, 1.0f) : 0.0f;
    // The delayed value matches the audio now leaving the backend. With counter 10 and a delay of
    // 3 the new value goes to slot 2 and slot 7, from frame 7, is read.
    ch.voiceHistory[ch.voiceCounter % 8u] = voice;
    const float delayed = ch.voiceHistory[(ch.voiceCounter + 8u - delayFrames_) % 8u];
    ++ch.voiceCounter;
    ch.delayedVoice = follow(ch.delayedVoice, delayed);
    ch.currentVoice = follow(ch.currentVoice, voice);

    // Either envelope reaching 0.6 opens the gate, and the undelayed one lets it open ahead of the
    // speech: a voice of 1 lifts it from 0 to 0.75 in one frame. Closing takes 30 frames with the
    // delayed envelope at 0.3 or below; between the two limits the countdown pauses.
    if (std::max(ch.delayedVoice, ch.currentVoice) >= 0.6f) {
        ch.gateValue = 1.0f;
        ch.holdCounter = kGateHoldFrames;
    } else if (ch.delayedVoice <= 0.3f) {
        ch.holdCounter = std::max(ch.holdCounter - 1, 0);
        if (ch.holdCounter == 0) ch.gateValue = 0.0f;
    }

    if (spectral_ && !reused) {
        // Once the slot has advanced it points at the oldest of the four stored frames, which is
        // where applySpectralFloor starts reading.
        std::memcpy(ch.spectral.frames.data() + ch.spectral.slot * NrSpectralState::kFrame, ch.accumulator.data(),
                    sizeof(float) * NrSpectralState::kFrame);
        ch.spectral.slot = (ch.spectral.slot + 1) % 4u;
        const float* tap = nullptr;
        if (success) {
            tap = ch.main ? ch.main->spectralTap() : nullptr;
            // One unusable value discards the whole tap, and the null pointer also ends the loop.
            for (std::uint32_t i = 0; tap != nullptr && i < 2 * SpectralTransform::kBins; ++i) {
                if (!usableSample(tap[i])) tap = nullptr;
            }
            if (tap == nullptr) success = false;
        }
        // Runs for failed frames too, so that the overlap tail and the smoothed gains stay
        // continuous.
        applySpectralFloor(ch, tap, success, frame);
    }

    if (ch.first) {
        queue_.append(frame, voice, success);
    } else if (!reused) {
        if (ch.identical && queue_.readIndex < queue_.count) {
            const std::uint32_t at = queue_.readIndex;
            // Counts consecutive frames that equal channel 0's in samples, voice and success.
            // Equal input alone is not enough, since backend states that once differed may still
            // produce different output.
            const bool same = std::memcmp(frame, queue_.frame(at), sizeof(float) * frameSize_) == 0 &&
                              voice == queue_.voice(at) && (success ? 1.0f : 0.0f) == queue_.success(at);
            ch.runCount = same ? ch.runCount + 1 : 0;
        } else if (!ch.identical) {
            ch.runCount = 0;
        }
        if (queue_.readIndex < queue_.count) ++queue_.readIndex;
    }

    // Spread over the whole frame so that the mix can look them up per sample, at the same ring
    // position as the audio they belong to.
    ch.fail.fill(success ? 0.0f : 1.0f, frameSize_);
    ch.gate.fill(ch.gateValue, frameSize_);
    if (ch.first) bands_.measure(ch.accumulator.data(), frame);
    ch.wet.write(frame, frameSize_);
}

bool NoiseReductionPlugin::runBackendFrame(NrChannelState& ch, float* frameOut, float& voice) {
    // About -80 dBFS of uniform dither keeps the backends out of their silence paths.
    std::uint32_t x = ch.spectral.dither;
    // The shifted state spans 0 to 2^24 - 1, which scales to about 0 to 1.94e-4 and is centred by
    // the subtraction. A zero state would reproduce itself, so the dither has to start from a
    // non-zero value.
    for (std::uint32_t i = 0; i < frameSize_; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        frameIn_[i] = ch.accumulator[i] + static_cast<float>(x >> 8) * 1.1563301e-11f - 9.7e-5f;
    }
    ch.spectral.dither = x;

    if (!ch.main) {
        std::memcpy(frameOut, frameIn_.data(), sizeof(float) * frameSize_);
        voice = 0.0f;
        return false;
    }
    voice = ch.main->process(frameIn_.data(), frameOut);
    bool success = ch.main->isReady();
    if (ch.voice) voice = ch.voice->process(frameIn_.data(), voiceOut_.data());
    // Bad samples are zeroed and fail the whole frame; the loop goes on so that no unusable value
    // is left in the output.
    for (std::uint32_t i = 0; i < frameSize_; ++i) {
        if (!usableSample(frameOut[i])) {
            frameOut[i] = 0.0f;
            success = false;
        }
    }
    return success;
}

// Rebuilds one output frame from the tap. The window spans the two oldest stored frames, three and
// two frames back, so the half that is output lies 1440 samples behind the newest input, in step
// with the backend latency.
void NoiseReductionPlugin::applySpectralFloor(NrChannelState& ch, const float* tap, bool success, float* frameOut) {
    NrSpectralState& s = ch.spectral;
    constexpr std::uint32_t half = NrSpectralState::kFrame;
    std::memcpy(timeFrame_.data(), s.frames.data() + s.slot * half, sizeof(float) * half);
    std::memcpy(timeFrame_.data() + half, s.frames.data() + ((s.slot + 1) % 4u) * half, sizeof(float) * half);
    transform_->forward(timeFrame_.data(), inputSpectrum_.data());

    // A negative value marks a fresh state, which starts on the target. The factor 0.6065 per 10
    // ms frame is the same 20 ms glide that the mix applies per sample.
    if (s.smoothFloor < 0.0f) s.smoothFloor = floorGain_;
    s.smoothFloor = (s.smoothFloor - floorGain_) * 0.6065f + floorGain_;
    const float fs = s.smoothFloor;
    const float target = voiceGate_ && ch.gateValue <= 0.5f ? 0.0f : 1.0f;
    // The gate opens at once and closes with 0.8825 per frame, an 80 ms time constant.
    if (target < s.smoothGate) {
        s.smoothGate = (s.smoothGate - target) * 0.8825f + target;
    } else {
        s.smoothGate = target;
    }
    if (s.smoothGate < 1e-6f) s.smoothGate = 0.0f;
    const float gs = s.smoothGate;

    float* y = outputSpectrum_.data();
    const float* x = inputSpectrum_.data();
    if (success && tap != nullptr) {
        for (std::uint32_t k = 0; k < SpectralTransform::kBins; ++k) {
            const float* xk = x + 2 * k;
            float* yk = y + 2 * k;
            yk[0] = tap[2 * k];
            yk[1] = tap[2 * k + 1];
            // The floor: never less of the input than fs of it, in magnitude.
            const float xm = magnitude(xk);
            const float d = xm * fs - magnitude(tap + 2 * k);
            // Adds the shortfall along the input's phase. With an input magnitude of 1, fs 0.063
            // and a tap of 0.02 in phase, 0.043 is added. The test on xm prevents a division by
            // zero.
            if (d > 0.0f && xm > 0.0f) {
                yk[0] += d / xm * xk[0];
                yk[1] += d / xm * xk[1];
            }
            // Fades towards fs times the input, so a closed gate leaves the noise floor and not
            // silence.
            if (gs < 1.0f) {
                yk[0] = (yk[0] - fs * xk[0]) * gs + fs * xk[0];
                yk[1] = (yk[1] - fs * xk[1]) * gs + fs * xk[1];
            }
        }
    } else {
        std::memcpy(y, x, sizeof(float) * 2 * SpectralTransform::kBins);
    }
    transform_->inverse(y, timeFrame_.data());
    // Overlap-add: the first half completes the tail kept from the previous frame, and the second
    // half waits for the next one.
    for (std::uint32_t i = 0; i < half; ++i) {
        frameOut[i] = timeFrame_[i] + s.tail[i];
        s.tail[i] = timeFrame_[half + i];
    }
}

void NoiseReductionPlugin::mix(NrChannelState& ch, std::uint32_t m) {
    float g = ch.smoothGate;
    // Negative smoothed values mean not started yet, so the first block begins on the target
    // without an audible glide.
    float fl = ch.smoothFloor < 0.0f ? floorGain_ : ch.smoothFloor;
    const float listenTarget = listen_ ? 1.0f : 0.0f;
    float lm = ch.smoothListen < 0.0f ? listenTarget : ch.smoothListen;
    float* wet = wetScratch_.data();
    const float* dry = dryScratch_.data();
    for (std::uint32_t i = 0; i < m; ++i) {
        const float d = dry[i];
        float w = wet[i];
        const bool failed = failScratch_[i] > 0.5f;
        // The dry sample has the same delay as the wet one, so a failed frame swaps in without a
        // shift in time.
        if (failed) {
            ch.frameFailed = true;
            w = d;
        }
        // The glides land on their targets: a plain float step stalls a few hundred ulps
        // short, which would leave listen leaking the dry signal at about -90 dB.
        if (!spectral_) {
            const float target = voiceGate_ ? gateScratch_[i] : 1.0f;
            g = glideToward(g, target, g < target ? gateAttack_ : gateRelease_);
            fl = glideToward(fl, floorGain_, smoothing_);
            // With fl at 0.063 and an open gate this gives 0.063 of the dry plus 0.937 of the wet
            // signal; a closed gate leaves the dry part alone.
            if (!failed) w = fl * d + (1.0f - fl) * g * w;
        }
        lm = glideToward(lm, listenTarget, smoothing_);
        // At lm 0 this is the cleaned signal w, at 1 it is d - w, the part taken out, and halfway
        // it is d / 2.
        wet[i] = (d - 2.0f * w) * lm + w;
    }
    ch.smoothGate = g < 1e-20f ? 0.0f : g;
    ch.smoothListen = lm < 1e-20f ? 0.0f : lm;
    ch.smoothFloor = fl;
}

std::unique_ptr<PluginBase> makeNoiseReductionPlugin() { return std::make_unique<NoiseReductionPlugin>(); }

void NoiseReductionPlugin::registerSelf(PluginRegistry& registry) {
    // A repeated call does nothing, so the first registration stands.
    if (registry.contains("noise_reduction")) return;
    registry.registerType("noise_reduction", "KOVA Noise Reduction", "Noise", PluginFactory(&makeNoiseReductionPlugin),
                          true);
}

}  // namespace kova
