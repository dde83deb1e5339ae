#include "engine/voice/voice_changer_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/effects/param_value.h"
#include "engine/process/engine_log.h"
#include "engine/process/model_roots.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"

namespace kova {

namespace {

enum : std::uint32_t {
    kBackendParam = 0,
    kPitchParam,
    kFormantParam,
    kWetParam,
    kInputGainParam,
    kOutputGainParam,
    kAlphaParam,
    kProtectParam,
    kKParam,
    kNprobeParam,
};

constexpr const char* kBackendLabels[] = {"Pitch shift", "Voice model"};

constexpr PluginParam kParamTable[VoiceChangerPlugin::kParamCount] = {
    {"backend", "Voice", 0, 1, 0, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Select, false, "", 1, 2,
     kBackendLabels, 2},
    {"pitch_shift", "Pitch Shift", -12, 12, 0, ParamUnit::Semitones, ParamCurve::Linear, ParamShownAs::Knob, false,
     "Voice", 0, 1, nullptr, 0},
    {"formant_shift", "Formant Shift", -12, 12, 0, ParamUnit::Semitones, ParamCurve::Linear, ParamShownAs::Knob, false,
     "Voice", 0, 1, nullptr, 0},
    {"wet_dry", "Mix", 0, 1, 1, ParamUnit::Percent, ParamCurve::Linear, ParamShownAs::Knob, false, "Mix", 0, 0,
     nullptr, 0},
    {"input_gain", "Input Gain", 0, 2, 1, ParamUnit::Db, ParamCurve::Db, ParamShownAs::Knob, false, "Mix", 0, 1,
     nullptr, 0},
    {"output_gain", "Output Gain", 0, 2, 1, ParamUnit::Db, ParamCurve::Db, ParamShownAs::Knob, false, "Mix", 0, 1,
     nullptr, 0},
    {"retrieval_alpha", "Likeness", 0, 1, 0.5f, ParamUnit::Percent, ParamCurve::Linear, ParamShownAs::Knob, true,
     "Retrieval", 0, 0, nullptr, 0},
    {"protect_ratio", "Consonants", 0, 1, 0.33f, ParamUnit::Percent, ParamCurve::Linear, ParamShownAs::Knob, true,
     "Retrieval", 0, 0, nullptr, 0},
    {"retrieval_k", "Smoothing", 1, 16, 1, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Knob, true, "Retrieval",
     1, 0, nullptr, 0},
    {"retrieval_nprobe", "Search", 1, 32, 1, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Knob, true,
     "Retrieval", 1, 0, nullptr, 0},
};

constexpr VoiceChangerPreset kPresetTable[VoiceChangerPlugin::kPresetCount] = {
    {"Deep Male", nullptr, -5, 0, 1.0f, 0.5f, 0.33f, 1, 1},
    {"Baritone", nullptr, -3, 0, 0.8f, 0.5f, 0.33f, 1, 1},
    {"Young Male", nullptr, 2, 0.2f, 0.9f, 0.5f, 0.33f, 1, 1},
    {"Soft Female", nullptr, 4, 0.3f, 1.0f, 0.5f, 0.33f, 1, 1},
    {"Bright Female", nullptr, 6, 0.4f, 1.0f, 0.5f, 0.33f, 1, 1},
    {"Mature Female", nullptr, 3, 0.1f, 0.9f, 0.5f, 0.33f, 1, 1},
    {"Anime Girl", nullptr, 8, 0.5f, 1.0f, 0.6f, 0.25f, 1, 1},
    {"Anime Boy", nullptr, 3, 0.2f, 1.0f, 0.55f, 0.3f, 1, 1},
    {"Robot", "robot_voice", 0, -0.5f, 1.0f, 0.3f, 0.6f, 1, 1},
    {"Demon", "demon_voice", -8, -0.3f, 1.0f, 0.3f, 0.6f, 1, 1},
    {"Whisper", nullptr, 1, 0, 0.6f, 0.4f, 0.5f, 1, 1},
    {"Pitch +4", nullptr, 4, 0, 1.0f, 0.5f, 0.33f, 1, 1},
    {"Pitch -4", nullptr, -4, 0, 1.0f, 0.5f, 0.33f, 1, 1},
    {"Chipmunk", "chipmunk_voice", 12, 0.3f, 1.0f, 0.4f, 0.5f, 1, 1},
    {"Giant", "giant_voice", -10, -0.3f, 1.0f, 0.4f, 0.5f, 1, 1},
    {"Monster", "monster_voice", -8, -0.4f, 1.0f, 0.3f, 0.6f, 1, 1},
};

constexpr float kPassthroughPitch = 0.01f;

// s moves toward t by one frame of the one-pole smoother.
inline float advance(float s, float t, float coefficient) { return t + (s - t) * coefficient; }

// Beyond its latency, how long a new wet path may still give digital silence before it
// fades in anyway: a pitch shifter reading slower than it writes reaches its first input
// only after its ring has gone round twice.
constexpr std::uint32_t kWetQuietLimit = 8192;

// One sample of a new wet path's entry: held at 0 for its latency and then while it still
// gives exact zeros (at most kWetQuietLimit samples), then a linear fade over the dry path's
// crossover length. Returns the weight for this sample.
inline float stepWetFade(std::uint32_t& hold, std::uint32_t& quiet, float& fade, float wetSample) {
    if (fade >= 1.0f) return 1.0f;
    if (hold > 0) {
        --hold;
        return fade;
    }
    if (fade == 0.0f && wetSample == 0.0f && quiet > 0) {
        --quiet;
        return 0.0f;
    }
    fade = std::min(fade + 1.0f / DryDelayLine::kDryCrossFrames, 1.0f);
    return fade;
}

std::uint32_t powerOfTwoAbove(std::uint32_t latency) {
    std::uint32_t size = 1;
    while (size <= latency) size <<= 1;
    return size;
}

}  // namespace

VoiceChangerPlugin::VoiceChangerPlugin() : VoiceChangerPlugin(&makeVcBackend) {}

VoiceChangerPlugin::VoiceChangerPlugin(VCBackendFactory backendFactory) : factory(std::move(backendFactory)) {
    std::copy(std::begin(kParamTable), std::end(kParamTable), params);
}

VoiceChangerPlugin::~VoiceChangerPlugin() { releasePlugin(); }

const PluginParam* VoiceChangerPlugin::parameter(std::uint32_t index) const {
    return &params[index < kParamCount ? index : 0];
}

PluginParam* VoiceChangerPlugin::parameter(std::uint32_t index) { return &params[index < kParamCount ? index : 0]; }

const VoiceChangerPreset* VoiceChangerPlugin::presets() { return kPresetTable; }

const char* VoiceChangerPlugin::presetName(std::uint32_t index) const {
    return index < kPresetCount ? kPresetTable[index].name : "";
}

float VoiceChangerPlugin::loadParamValueAt(std::uint32_t index) { return loadParamValue(params[index]); }

bool VoiceChangerPlugin::isStructuralParameter(const char* paramId) const {
    return paramId != nullptr && std::string_view(paramId) == "backend";
}

bool VoiceChangerPlugin::needsRebuildForChange(const char* paramId, float oldValue, float newValue) const {
    if (paramId == nullptr) return false;
    const std::string_view id(paramId);
    if (id == "backend") return true;
    // The pitch shifter's latency switches between 0 and 2048 across this magnitude.
    // Only the pitch shifter's: the voice-model backend keeps its latency whatever the pitch.
    if (id == "pitch_shift") {
        if (std::lround(loadParamValue(const_cast<PluginParam&>(params[kBackendParam]))) != 0) return false;
        return (std::fabs(oldValue) >= kPassthroughPitch) != (std::fabs(newValue) >= kPassthroughPitch);
    }
    return false;
}

const char* VoiceChangerPlugin::meterName(std::uint32_t index) const {
    switch (index) {
        case 1: return "vcSkippedChunks";
        case 2: return "vcRecoveryAttempts";
        default: return "vcDegraded";
    }
}

float VoiceChangerPlugin::meterValue(std::uint32_t index) const {
    if (!backend) return 0.0f;
    switch (index) {
        case 0: return static_cast<float>(backend->degradeKind());
        case 1: return static_cast<float>(backend->skippedChunks());
        case 2: return static_cast<float>(backend->recoveryAttempts());
        default: return 0.0f;
    }
}

std::string VoiceChangerPlugin::findVoiceModel(const char* name) {
    if (name == nullptr || name[0] == '\0') return {};
    std::u16string wideName;
    if (!platform::utf8ToUtf16(name, wideName)) return {};
    for (const std::u16string& root : modelRoots()) {
        if (root.empty()) continue;
        const std::u16string candidate = joinModelPath(root, u"voices\\" + wideName + u".onnx");
        const platform::DWORD attributes = platform::GetFileAttributesW(candidate.c_str());
        // Only a regular file can be loaded as a model; a folder of that name is passed over.
        if (attributes == platform::INVALID_FILE_ATTRIBUTES || (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        std::string utf8;
        if (platform::utf16ToUtf8(candidate, utf8)) return utf8;
    }
    return {};
}

bool VoiceChangerPlugin::loadPreset(std::uint32_t index) {
    if (index >= kPresetCount) return false;
    const VoiceChangerPreset& row = kPresetTable[index];
    params[kBackendParam].setClamped(1.0f);
    params[kPitchParam].setClamped(row.pitch);
    params[kFormantParam].setClamped(row.formant);
    params[kWetParam].setClamped(row.wet);
    if (row.alpha >= 0.0f) params[kAlphaParam].setClamped(row.alpha);
    if (row.protect >= 0.0f) params[kProtectParam].setClamped(row.protect);
    if (row.k != 0) params[kKParam].setClamped(static_cast<float>(row.k));
    if (row.nprobe != 0) params[kNprobeParam].setClamped(static_cast<float>(row.nprobe));
    if (row.model != nullptr) {
        const std::string path = findVoiceModel(row.model);
        if (!path.empty()) {
            pendingModelPath = path;
            logToStream(stderr, "[VoiceChanger] preset '%s' \xE2\x86\x92 model %s (pending rebuild)\n", row.name,
                        path.c_str());
        } else {
            logToStream(stderr, "[VoiceChanger] preset '%s': model '%s' not found; applying tuning only\n", row.name,
                        row.model);
        }
    }
    return true;
}

bool VoiceChangerPlugin::selectBackend(std::int32_t kind) {
    if (backend && kind == backendKind) return false;
    if (backend) {
        backend->release();
        backend.reset();
        currentModelPath.clear();
    }
    backend = factory ? factory(kind) : nullptr;
    if (!backend) {
        backendKind = -1;
        return false;
    }
    (void)backend->initialize(nullptr);  // a backend whose models fail runs its own fallback
    backendKind = kind;
    return true;
}

void VoiceChangerPlugin::rebuildDryDelays(std::uint32_t lineCount, bool continuing) {
    const std::uint32_t size = powerOfTwoAbove(latency);
    if (!continuing || dryDelays.size() != lineCount) {
        // Nothing to carry on: the lines give silence until they hold the delay. The input
        // itself, ahead of the latency, would be heard again once they do (the cable's path
        // fade holds its own bridge over a new chain's latency).
        dryDelays.assign(lineCount, DryDelayLine{});
        for (DryDelayLine& line : dryDelays) {
            line.size = size;
            line.mask = size - 1;
            line.buffer.assign(size, 0.0f);
        }
    } else {
        for (DryDelayLine& line : dryDelays) {
            if (linesStale) {
                // What the line holds is from before the pause.
                line.filled = 0;
                std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
            }
            if (line.size != size) {
                // The newest samples, oldest first, so that the line reads on from them.
                const std::uint32_t keep = std::min({line.size, size, line.filled});
                std::vector<float> buffer(size, 0.0f);
                for (std::uint32_t i = 0; i < keep; ++i) {
                    buffer[i] = line.buffer[(line.writePos + line.size - keep + i) & line.mask];
                }
                line.buffer = std::move(buffer);
                line.size = size;
                line.mask = size - 1;
                line.writePos = keep & line.mask;
                line.filled = keep;
            }
        }
    }
    for (DryDelayLine& line : dryDelays) {
        line.latency = latency;
        line.delay = latency;
        line.longMix = 1.0f;
    }
    linesStale = false;
}

bool VoiceChangerPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount_, std::uint32_t rate) {
    (void)rate;
    const bool continuing = preparedOnce;
    const std::uint32_t previousLatency = latency;
    bool newWetPath = selectBackend(static_cast<std::int32_t>(std::lround(loadParamValueAt(kBackendParam))));
    if (!backend) return false;

    if (!pendingModelPath.empty()) {
        if (backend->info().voiceModels && pendingModelPath != currentModelPath) {
            if (backend->loadVoiceModel(pendingModelPath.c_str())) {
                currentModelPath = pendingModelPath;
                newWetPath = true;
                logToStream(stderr, "[VoiceChanger] applied pending model %s\n", pendingModelPath.c_str());
            } else {
                logToStream(stderr, "[VoiceChanger] pending model '%s' failed to load; keeping current\n",
                            pendingModelPath.c_str());
            }
        }
        pendingModelPath.clear();
    }

    const std::size_t scratch = static_cast<std::size_t>(maxFrames) + 1024;
    monoIn.assign(scratch, 0.0f);
    wetOut.assign(scratch, 0.0f);

    backend->setPitch(loadParamValueAt(kPitchParam), loadParamValueAt(kFormantParam));
    (void)backend->isPassthrough();
    latency = static_cast<std::uint32_t>(std::max<std::int32_t>(backend->latencySamples(), 0));

    channelCount = channelCount_ == 0 ? 2 : std::min(channelCount_, kMaxDelayedChannels);
    // A change while the voice sounds is bridged; one made in silence starts as a new voice.
    // Silence in, what the lines and the wet path hold is a stream's tail (or silence): the
    // same wet path at the same latency plays it on; any other starts empty, since kept, the
    // tail would open the next stream, played a second time (the cable's path fade plays it
    // out from its own bridge).
    const bool bridge = continuing && lastBlockSounded;
    carried = continuing && !linesStale && !newWetPath && latency == previousLatency;
    if (continuing && !bridge && !carried) {
        linesStale = true;
        backend->reset();
    }
    rebuildDryDelays(channelCount, continuing);
    if (!bridge) {
        if (!continuing || newWetPath) {
            wetHold = 0;
            wetQuiet = 0;
            wetFade = 1.0f;
        }
    } else if (newWetPath) {
        // Its first `latency` samples are not its voice yet: the dry signal stands in.
        wetHold = latency;
        wetQuiet = kWetQuietLimit;
        wetFade = 0.0f;
    } else if (latency != previousLatency) {
        // The same wet path at another latency: it fades in at once, unless what it gives
        // first is still silence (a shifter whose history does not reach back that far), for
        // which the dry signal stands in until it sounds.
        wetHold = 0;
        wetQuiet = kWetQuietLimit;
        wetFade = 0.0f;
    }
    preparedOnce = true;

    const float smoothingRate = sampleRate != 0 ? static_cast<float>(sampleRate) : 48000.0f;
    smoothing = std::exp(-100.0f / smoothingRate);

    inputGain = loadParamValueAt(kInputGainParam);
    outputGain = loadParamValueAt(kOutputGainParam);
    wet = loadParamValueAt(kWetParam);
    enable = backend->degradeKind() == 2 ? 0.0f : 1.0f;
    return true;
}

void VoiceChangerPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    if (!backend || in.frames == 0 || in.data == nullptr || out.data == nullptr) {
        out.frames = 0;
        return;
    }
    {
        const std::size_t samples = static_cast<std::size_t>(std::min(in.frames, out.frames)) * in.channels;
        lastBlockSounded = std::any_of(in.data, in.data + samples, [](float v) { return v != 0.0f; });
    }
    const float wetTarget = loadParamValueAt(kWetParam);
    const float inputTarget = loadParamValueAt(kInputGainParam);
    const float outputTarget = loadParamValueAt(kOutputGainParam);
    const float enableTarget = backend->degradeKind() == 2 ? 0.0f : 1.0f;
    backend->setPitch(loadParamValueAt(kPitchParam), loadParamValueAt(kFormantParam));
    backend->setRetrieval(loadParamValueAt(kAlphaParam), loadParamValueAt(kProtectParam),
                          static_cast<std::uint32_t>(std::lround(loadParamValueAt(kKParam))),
                          static_cast<std::uint32_t>(std::lround(loadParamValueAt(kNprobeParam))));

    // The scratch buffers were sized at prepare; a longer block is cut to them.
    const std::uint32_t n = std::min({in.frames, out.frames, static_cast<std::uint32_t>(monoIn.size())});
    const std::uint32_t C = in.channels;
    const std::uint32_t L = std::min(C, channelCount);
    const float* x = in.data;
    float* y = out.data;
    const float k = smoothing;

    if (backend->wantsMonoInput() && C >= 2) {
        const float scale = 1.0f / static_cast<float>(C);
        float gIn = inputGain;
        for (std::uint32_t i = 0; i < n; ++i) {
            gIn = advance(gIn, inputTarget, k);
            const float* frame = x + static_cast<std::size_t>(i) * C;
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < C; ++c) sum += frame[c];
            monoIn[i] = gIn * sum * scale;
        }
        inputGain = gIn;
        const std::uint32_t written = backend->process(monoIn.data(), wetOut.data(), n);
        std::fill(wetOut.begin() + written, wetOut.begin() + std::max(written, n), 0.0f);

        float gOut = outputGain, w = wet, e = enable;
        float delayed[kMaxDelayedChannels];
        for (std::uint32_t i = 0; i < n; ++i) {
            gOut = advance(gOut, outputTarget, k);
            w = advance(w, wetTarget, k);
            e = advance(e, enableTarget, k);
            const float wf = stepWetFade(wetHold, wetQuiet, wetFade, wetOut[i]);
            const float* frame = x + static_cast<std::size_t>(i) * C;
            float* target = y + static_cast<std::size_t>(i) * C;
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < C; ++c) {
                const float d = c < L ? dryDelays[c].step(frame[c]) : frame[c];
                if (c < L) delayed[c] = d;
                sum += d;
            }
            const float dm = sum * scale;
            const float mix = w * wf * wetOut[i] + (1.0f - w * wf) * dm;
            const float gain = gOut * e;
            // Reads of an undelayed channel precede its write, so in-place blocks are safe.
            for (std::uint32_t c = 0; c < C; ++c) {
                const float d = c < L ? delayed[c] : frame[c];
                const float side = c < kMaxDelayedChannels ? d - dm : 0.0f;
                target[c] = (side + mix) * gain;
            }
        }
        outputGain = gOut;
        wet = w;
        enable = e;
    } else {
        float gIn = inputGain, gOut = outputGain, w = wet, e = enable;
        std::uint32_t hold = wetHold, quiet = wetQuiet;
        float fade = wetFade;
        for (std::uint32_t c = 0; c < C; ++c) {
            gIn = inputGain;
            gOut = outputGain;
            w = wet;
            e = enable;
            hold = wetHold;
            quiet = wetQuiet;
            fade = wetFade;
            for (std::uint32_t i = 0; i < n; ++i) {
                gIn = advance(gIn, inputTarget, k);
                monoIn[i] = gIn * x[static_cast<std::size_t>(i) * C + c];
            }
            const std::uint32_t written = backend->process(monoIn.data(), wetOut.data(), n);
            std::fill(wetOut.begin() + written, wetOut.begin() + std::max(written, n), 0.0f);
            for (std::uint32_t i = 0; i < n; ++i) {
                gOut = advance(gOut, outputTarget, k);
                w = advance(w, wetTarget, k);
                e = advance(e, enableTarget, k);
                const float wf = stepWetFade(hold, quiet, fade, wetOut[i]);
                const std::size_t at = static_cast<std::size_t>(i) * C + c;
                const float d = c < L ? dryDelays[c].step(x[at]) : x[at];
                y[at] = (w * wf * wetOut[i] + (1.0f - w * wf) * d) * gOut * e;
            }
        }
        wetHold = hold;
        wetQuiet = quiet;
        wetFade = fade;
        inputGain = gIn;
        outputGain = gOut;
        wet = w;
        enable = e;
    }
    out.frames = n;
}

void VoiceChangerPlugin::releasePlugin() {
    if (backend) {
        backend->release();
        backend.reset();
    }
    backendKind = -1;
    currentModelPath.clear();
    latency = 0;
    linesStale = true;
}

}  // namespace kova
