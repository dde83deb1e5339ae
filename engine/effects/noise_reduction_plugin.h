// The built-in noise reduction ("noise_reduction"): DeepFilterNet3, or RNNoise when that
// cannot start, wrapped for a live chain: conversion to the backend's 48 kHz and back,
// frame buffering with exact latency, a dither floor, the "Reduction" limit, a voice gate,
// "Listen" (only what is removed), band meters, and channels with identical input computed
// once. A backend that cannot start or gives up passes the dry signal and raises "nrfail";
// it never fails the prepare, so the rest of the graph keeps playing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/dsp/resampler.h"
#include "engine/effects/dsp/stft.h"
#include "engine/effects/noise_reduction_band_meters.h"
#include "engine/effects/noise_reduction_buffers.h"
#include "engine/effects/nr/nr_backend.h"
#include "engine/effects/plugin_base.h"

namespace kova {

class PluginRegistry;

// What one channel hands over to another that starts as its copy.
struct NrSpectralState {
    static constexpr std::uint32_t kFrame = SpectralTransform::kHop;
    std::array<float, 4 * kFrame> frames{};  // the last four input frames
    std::uint32_t slot = 0;                  // where the next frame goes
    std::array<float, kFrame> tail{};        // second half of the last resynthesis
    float smoothFloor = -1.0f;               // negative: unset
    float smoothGate = 1.0f;
    std::uint32_t dither = 0x9E3779B9u;
};

struct NrChannelState {
    std::unique_ptr<NRBackend> main;
    std::unique_ptr<NRBackend> voice;  // only when the main backend has no voice activity
    Resampler up;
    Resampler down;
    std::vector<float> accumulator;
    std::uint32_t fill = 0;
    SampleRing wet;
    SampleRing dry;
    SampleRing gate;
    SampleRing fail;
    SampleRing out;  // resampled output, only when resampling
    float delayedVoice = 0.0f;
    float currentVoice = 0.0f;
    float gateValue = 1.0f;
    float smoothGate = 1.0f;
    float smoothFloor = -1.0f;   // negative: unset
    float smoothListen = -1.0f;  // negative: unset
    std::array<float, 8> voiceHistory{};
    std::uint32_t voiceCounter = 0;
    std::int32_t holdCounter = 0;
    bool frameFailed = false;
    bool first = false;
    bool linked = false;
    bool identical = false;
    std::uint32_t runCount = 0;
    NrSpectralState spectral;
};

class NoiseReductionPlugin : public PluginBase {
public:
    static constexpr std::uint32_t kNumParameters = 3;
    static constexpr std::uint32_t kNumPresets = 6;
    static constexpr std::uint32_t kNumMeters = 36;
    static constexpr std::uint32_t kMeterVad = 0;
    static constexpr std::uint32_t kMeterBackend = 1;
    static constexpr std::uint32_t kMeterInputBands = 2;
    static constexpr std::uint32_t kMeterOutputBands = 18;
    static constexpr std::uint32_t kMeterAtten = 34;
    static constexpr std::uint32_t kMeterFail = 35;

    NoiseReductionPlugin();
    ~NoiseReductionPlugin() override;

    const char* typeId() const override { return "noise_reduction"; }
    bool keepsStateWhenPreparedAlike() const override { return true; }
    const char* displayName() const override { return "KOVA Noise Reduction"; }
    const char* category() const override { return "Noise"; }

    std::uint32_t numParameters() const override { return kNumParameters; }
    // An index of 3 or more answers the first record ("max_attenuation").
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kNumPresets; }
    const char* presetName(std::uint32_t index) const override;
    bool loadPreset(std::uint32_t index) override;

    std::int32_t latencySamples() const override { return latency_; }
    bool mayReportLatency() const override { return true; }
    // The backend's overlap-add spreads a frame's sound into the next hop.
    std::uint32_t ringOutFrames() const override { return ringOut_; }

    std::uint32_t numMeters() const override { return kNumMeters; }
    // Any other index is "vad" reading 0.
    const char* meterName(std::uint32_t index) const override;
    float meterValue(std::uint32_t index) const override;

    // A new, uninitialised backend: RNNoise when `rnnoise`, else DeepFilterNet3.
    virtual std::unique_ptr<NRBackend> createBackend(bool rnnoise);

    // Registers "noise_reduction" unless the registry has it already.
    static void registerSelf(PluginRegistry& registry);

    // Read-only views for tests and diagnostics.
    bool spectralMode() const { return spectral_; }
    bool resampling() const { return resample_; }
    bool fellBack() const { return fallback_; }
    std::uint32_t channelCount() const { return static_cast<std::uint32_t>(channels_.size()); }
    const NrChannelState& channelState(std::uint32_t c) const { return *channels_[c]; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;

private:
    void processChannel(NrChannelState& ch, const float* in, float* out, std::uint32_t n);
    // One frame of the channel's accumulator through its backends, or from the queue.
    void runFrame(NrChannelState& ch);
    // Dithers the frame and runs the backends; answers success.
    bool runBackendFrame(NrChannelState& ch, float* frameOut, float& voice);
    void applySpectralFloor(NrChannelState& ch, const float* tap, bool success, float* frameOut);
    void mix(NrChannelState& ch, std::uint32_t m);
    bool copyStateFromFirst(NrChannelState& ch);
    void clearState();

    std::array<PluginParam, kNumParameters> params_;

    // Format of the last successful prepare.
    std::uint32_t formatChannels_ = 0;
    std::uint32_t hostRate_ = 0;
    std::uint32_t maxBlock_ = 0;
    bool prepared_ = false;

    std::uint32_t backendRate_ = 48000;
    std::uint32_t frameSize_ = 480;
    std::uint32_t backendLatency_ = 960;
    bool resample_ = false;
    bool spectral_ = false;
    bool fallback_ = false;
    std::int32_t latency_ = 0;
    std::uint32_t ringOut_ = 0;  // host frames
    std::uint32_t delayFrames_ = 2;
    std::uint32_t upMax_ = 0;
    std::uint32_t downMax_ = 0;

    float gateAttack_ = 0.0f;
    float gateRelease_ = 0.0f;
    float smoothing_ = 0.0f;  // floor and listen

    // Read once per block.
    float floorGain_ = 0.126f;
    bool listen_ = false;
    bool voiceGate_ = false;

    NrBandMeters bands_;

    std::vector<float> inScratch_;
    std::vector<float> outScratch_;
    std::vector<float> upScratch_;
    std::vector<float> wetScratch_;
    std::vector<float> dryScratch_;
    std::vector<float> gateScratch_;
    std::vector<float> failScratch_;
    std::vector<float> downScratch_;
    std::vector<float> frameIn_;     // dithered backend input
    std::vector<float> frameOut_;
    std::vector<float> voiceOut_;
    std::array<float, SpectralTransform::kSize> timeFrame_{};
    std::array<float, 2 * SpectralTransform::kBins> inputSpectrum_{};
    std::array<float, 2 * SpectralTransform::kBins> outputSpectrum_{};

    NrFrameQueue queue_;
    std::vector<std::unique_ptr<NrChannelState>> channels_;
    std::unique_ptr<SpectralTransform> transform_;

    std::atomic<float> vad_{0.0f};
    std::atomic<std::int32_t> backendMeter_{0};
    std::atomic<float> atten_{18.0f};
    std::atomic<float> nrfail_{0.0f};
};

std::unique_ptr<PluginBase> makeNoiseReductionPlugin();

}  // namespace kova
