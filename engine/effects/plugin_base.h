// The one interface behind every effect in a cable's chain. The base owns what every effect
// shares: preparation with a latency-aligned copy of the dry input, the 20 ms bypass
// crossfade, the dry path while bypassed and the peak meters. A derived effect supplies
// only its DSP (preparePlugin, processPlugin, releasePlugin, resetState, resetMeters).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/graph/audio_node.h"
#include "engine/effects/plugin_param.h"

namespace kova {

// Called from any thread by an effect that raised non-realtime request bits.
using PluginRequestNotify = void (*)(void* context, std::uint32_t requestBits);

class PluginBase : public AudioNode {
public:
    PluginBase() = default;
    ~PluginBase() override = default;

    // AudioNode. prepare, process and release are the shared behaviour; derived effects
    // hook in through the protected operations below.
    bool prepare(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) final;
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) final;
    void release() final;
    const char* name() const override { return displayName(); }
    std::uint32_t numInputs() const override { return 1; }
    std::uint32_t numOutputs() const override { return 1; }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const override { (void)regions; }

    // True for an effect whose own prepare keeps its state when the format is unchanged: a
    // graph rebuild may then leave it running as it is (see preparedAlike).
    virtual bool keepsStateWhenPreparedAlike() const { return false; }
    // Prepared for exactly this format, with the dry path sized for the latency it reports
    // now: preparing again would only restart it.
    bool preparedAlike(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) const;

    // Identity.
    virtual const char* typeId() const = 0;
    virtual const char* displayName() const = 0;
    virtual const char* category() const = 0;
    virtual const char* format() const { return ""; }
    virtual const char* path() const { return ""; }

    // Opaque state blob saved to a state file by the engine.
    virtual bool hasStateBlob() const { return false; }
    virtual bool getState(std::vector<std::uint8_t>& out) const {
        (void)out;
        return false;
    }
    virtual bool setState(const std::uint8_t* data, std::size_t size) {
        (void)data;
        (void)size;
        return false;
    }

    // Parameters. Callers stay below numParameters.
    virtual std::uint32_t numParameters() const = 0;
    virtual const PluginParam* parameter(std::uint32_t index) const = 0;
    virtual PluginParam* parameter(std::uint32_t index) = 0;

    // Factory presets.
    virtual std::uint32_t numPresets() const { return 0; }
    virtual const char* presetName(std::uint32_t index) const {
        (void)index;
        return "";
    }
    virtual bool loadPreset(std::uint32_t index) {
        (void)index;
        return false;
    }

    // Asked only when a parameter's value really changed.
    virtual bool needsRebuildForChange(const char* paramId, float oldValue, float newValue) const {
        (void)oldValue;
        (void)newValue;
        return isStructuralParameter(paramId);
    }
    // True when a change of the parameter needs a graph rebuild.
    virtual bool isStructuralParameter(const char* paramId) const {
        (void)paramId;
        return false;
    }

    // Latency in samples; negative counts as 0 here and as invalid in a chain's total.
    virtual std::int32_t latencySamples() const { return 0; }
    virtual bool mayReportLatency() const { return false; }
    // Frames the effect rings on past its latency once its input stops (a spectral effect's
    // overlap): its tail plays them out, or they would open the next stream.
    virtual std::uint32_t ringOutFrames() const { return 0; }
    // After a prepare: whether the effect carried on the sound it held (its state kept at the
    // same latency), so that a tail it was playing out when prepared plays on.
    virtual bool carriedItsSound() const { return false; }
    // A disabled slot holding this effect leaves the graph and the chain latency.
    virtual bool leavesGraphWhenDisabled() const;
    virtual bool isFailed() const { return false; }
    // 0 healthy; anything else is reported as "degraded" with that number.
    virtual std::uint32_t degradeKind() const { return 0; }
    // Render thread, before it acknowledges a park and when it exits.
    virtual void onAudioThreadParked() {}
    bool holdsTail() const override { return tailFrames > 0; }
    // Render thread, before process: whether an input without frames means the input ended
    // (true unless told otherwise), after which the effect plays out its tail.
    void setInputEnded(bool ended) { inputEnded = ended; }

    // Non-realtime requests (hosted effects only). (null, null) clears the notifier.
    virtual void setRequestNotifier(void* context, PluginRequestNotify notify) {
        (void)context;
        (void)notify;
    }
    virtual std::uint32_t pendingRequests() const { return 0; }
    // Off the audio thread. Bit 0: latency or parameter layout changed; bit 1: state changed.
    virtual std::uint32_t serviceNonRealtimeRequests(bool audioParked) {
        (void)audioParked;
        return 0;
    }
    // Off the audio thread, after the engine wrote parameter values: a hosted effect whose
    // chain is not being processed hands them over itself (nothing else would).
    virtual void onParametersWritten() {}

    // Named meters for the telemetry command.
    virtual std::uint32_t numMeters() const { return 0; }
    virtual const char* meterName(std::uint32_t index) const {
        (void)index;
        return "";
    }
    virtual float meterValue(std::uint32_t index) const {
        (void)index;
        return 0.0f;
    }

    // Appends frames of the first input block to the dry ring; answers the write position
    // before the append. Writes nothing when the ring is empty or the channel count differs.
    std::uint32_t writeDryRing(const AudioBlock* inputs, std::uint32_t frames, std::uint32_t channels);
    // Raises inPeak and outPeak from a processed block.
    void measurePeaks(const AudioBlock* inputs, const AudioBlock& out);
    // Lifts `peak` to `value` when larger; the stored value only rises (the telemetry
    // reader clears it with an exchange).
    static void raisePeak(std::atomic<float>& peak, float value);

    // State. Written by the render thread except where noted.
    std::uint32_t maxBlockFrames = 0;
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;  // 0 = not given
    std::vector<float> dryRing;    // dryRingFrames x dryRingChannels, interleaved
    std::uint32_t dryRingFrames = 0;
    std::uint32_t dryRingChannels = 1;
    std::uint32_t dryWritePos = 0;
    std::uint32_t dryDelayFrames = 0;  // read-back delay of the dry path: the effect's latency
    float bypassMix = 1.0f;            // 1 fully processed, 0 fully dry
    float bypassRampStep = 1.0f;       // change of bypassMix per frame while fading
    bool stateResetPending = false;
    std::uint32_t fadeInHoldFrames = 0;
    // When the input stops (a cable whose stream stopped delivers no frames), an effect still
    // holds its latency's worth of the sound: it runs on silence (`tailSilence`, maxBlockFrames
    // x channels) for `tailFrames` more frames (at least one period, so that it sees the
    // silence), so that the sound comes out whole and on time and nothing old waits inside
    // for the next input.
    std::vector<float> tailSilence;
    std::uint32_t tailFrames = 0;
    bool inputEnded = true;
    std::atomic<bool> bypassed{false};  // written by the chain commands (relaxed), read once per block
    std::atomic<bool> prepared{false};
    bool latencyAtPrepare = false;  // some prepare saw a non-zero latency; never cleared
    std::atomic<float> inPeak{0.0f};
    std::atomic<float> outPeak{0.0f};
    std::atomic<float> grPeak{0.0f};             // largest gain reduction in dB
    std::atomic<std::int64_t> peakWindowFrames{0};  // armed by the telemetry command
    std::uint32_t meterSampleRate = 48000;

    // The crossfade length; the dry ring keeps 10 ms of headroom beyond latency and two blocks.
    static constexpr double kBypassRampSeconds = 0.02;

protected:
    // Allocates and initialises the effect's DSP for this format. Member names are taken by the
    // base's state, so implementations name their parameters otherwise.
    virtual bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) = 0;
    // Writes `out` from `in`; both hold the block's frame count and the output's channel count.
    virtual void processPlugin(AudioBlock& out, const AudioBlock& in) = 0;
    virtual void releasePlugin() {}
    // Clears filters, envelopes and delay lines.
    virtual void resetState() {}
    // Returns the effect's own meters to rest.
    virtual void resetMeters() {}

private:
    static std::uint32_t dryRingFramesFor(std::int32_t latency, std::uint32_t maxFrames, std::uint32_t effectiveRate);
    // Copies `frames` aligned dry frames starting at ring frame `ringStart` into `out`.
    void copyAlignedDry(float* out, std::uint32_t frames, std::uint32_t ringStart, std::uint32_t channelCount) const;
};

// First record (index order) whose id equals `id` byte for byte; null when none matches.
PluginParam* findPluginParam(PluginBase& effect, const char* id);

}  // namespace kova
