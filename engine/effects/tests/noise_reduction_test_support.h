// Scripted noise-reduction backends and an effect that uses them, for tests that must know
// exactly what the backend does: a pure delay with a level-driven voice probability, frames
// that fail, bad samples, and a spectral tap that is the analysis of the right input frames.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/dsp/stft.h"
#include "engine/effects/noise_reduction_plugin.h"
#include "engine/effects/nr/rnnoise_backend.h"
#include "engine/effects/plugin_base.h"

namespace kova::test {

struct BackendScript {
    bool real = false;  // the real RNNoise backend (over the stand-in library) instead
    bool initOk = true;
    bool vad = true;                 // provides voice activity
    std::uint32_t delayFrames = 2;   // 2: RNNoise's 960 samples; 3: DeepFilterNet3's 1440
    bool healthy = true;
    bool failFrames = false;         // not ready after every run
    float badSample = 0.0f;          // when not 0, every output frame starts with it
    enum class Tap { None, Analysis, BadBin } tap = Tap::None;
    float badBin = std::numeric_limits<float>::quiet_NaN();
};

// Output = input of delayFrames frames earlier; voice 1 when the frame's RMS exceeds 0.01.
class ScriptedBackend final : public NRBackend {
public:
    static constexpr std::uint32_t kFrame = 480;

    explicit ScriptedBackend(const BackendScript& script) : script_(script) {}

    NRBackendInfo info() const override {
        NRBackendInfo i;
        i.name = "Scripted";
        i.sampleRate = 48000;
        i.frameSize = kFrame;
        i.latencySamples = script_.delayFrames * kFrame;
        return i;
    }
    bool init(const char*) override {
        history_.assign(static_cast<std::size_t>(script_.delayFrames + 4) * kFrame, 0.0f);
        ready_ = script_.initOk;
        return ready_;
    }
    float process(const float* in, float* out) override {
        ++frames;
        const std::size_t slots = history_.size() / kFrame;
        std::memcpy(history_.data() + (at_ % slots) * kFrame, in, sizeof(float) * kFrame);
        const std::size_t old = (at_ + slots - script_.delayFrames) % slots;
        std::memcpy(out, history_.data() + old * kFrame, sizeof(float) * kFrame);
        if (script_.tap != BackendScript::Tap::None) {
            // The analysis of the frames three and two before this one.
            std::array<float, SpectralTransform::kSize> time{};
            std::memcpy(time.data(), history_.data() + ((at_ + slots - 3) % slots) * kFrame, sizeof(float) * kFrame);
            std::memcpy(time.data() + kFrame, history_.data() + ((at_ + slots - 2) % slots) * kFrame,
                        sizeof(float) * kFrame);
            transform_.forward(time.data(), tap_.data());
            if (script_.tap == BackendScript::Tap::BadBin) tap_[101] = script_.badBin;
        }
        ++at_;
        if (script_.badSample != 0.0f) out[0] = script_.badSample;
        if (script_.failFrames) ready_ = false;
        double sum = 0.0;
        for (std::uint32_t i = 0; i < kFrame; ++i) sum += static_cast<double>(in[i]) * static_cast<double>(in[i]);
        return script_.vad && std::sqrt(sum / kFrame) > 0.01 ? 1.0f : 0.0f;
    }
    bool providesVad() const override { return script_.vad; }
    bool isReady() const override { return ready_; }
    void reset() override {}
    void release() override { ready_ = false; }
    bool copyStateFrom(NRBackend* other) override {
        auto* o = dynamic_cast<ScriptedBackend*>(other);
        if (o == nullptr || o == this || !ready_ || !o->ready_) return false;
        history_ = o->history_;
        at_ = o->at_;
        return true;
    }
    bool isHealthy() const override { return script_.healthy; }
    bool hasSpectralTap() const override { return script_.tap != BackendScript::Tap::None; }
    const float* spectralTap() const override { return hasSpectralTap() && ready_ ? tap_.data() : nullptr; }

    std::uint64_t frames = 0;

private:
    BackendScript script_;
    std::vector<float> history_;
    std::size_t at_ = 0;
    bool ready_ = false;
    SpectralTransform transform_;
    std::array<float, 2 * SpectralTransform::kBins> tap_{};
};

// The effect over scripted backends: `first` for the DeepFilterNet3 attempt, `fallback` for
// the RNNoise one.
class ScriptedNoiseReduction : public NoiseReductionPlugin {
public:
    explicit ScriptedNoiseReduction(BackendScript first = {}, BackendScript fallback = {})
        : first_(first), fallback_(fallback) {}

    std::unique_ptr<NRBackend> createBackend(bool rnnoise) override {
        const BackendScript& script = rnnoise ? fallback_ : first_;
        if (script.real) return std::make_unique<RNNoiseBackend>();
        auto backend = std::make_unique<ScriptedBackend>(script);
        made.push_back(backend.get());
        return backend;
    }
    using NoiseReductionPlugin::processPlugin;

    std::vector<ScriptedBackend*> made;

private:
    BackendScript first_;
    BackendScript fallback_;
};

// A script for the RNNoise-like delay (960) and for the DeepFilterNet3-like one (1440, no voice).
inline BackendScript rnnoiseLike() { return BackendScript{}; }
inline BackendScript dfn3Like() {
    BackendScript s;
    s.vad = false;
    s.delayFrames = 3;
    return s;
}

// Prepares with the effect's log lines captured into `log`; answers the prepare's result.
inline bool prepareCapturingLog(PluginBase& effect, std::uint32_t maxFrames, std::uint32_t channels, std::uint32_t rate,
                                std::string* log = nullptr) {
    ::testing::internal::CaptureStdout();
    const bool ok = effect.prepare(maxFrames, channels, rate);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (log != nullptr) *log = out;
    return ok;
}

inline float meter(const PluginBase& effect, const char* name) {
    for (std::uint32_t i = 0; i < effect.numMeters(); ++i)
        if (std::strcmp(effect.meterName(i), name) == 0) return effect.meterValue(i);
    ADD_FAILURE() << "no meter " << name;
    return -1.0f;
}

// A mono sum of sines well inside both rates' bands.
inline std::vector<float> tones(std::size_t frames, double rate, float amplitude = 0.2f) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        s[i] = amplitude * static_cast<float>(0.6 * std::sin(2 * 3.141592653589793 * 440.0 * t) +
                                              0.4 * std::sin(2 * 3.141592653589793 * 1250.0 * t + 0.3));
    }
    return s;
}

}  // namespace kova::test
