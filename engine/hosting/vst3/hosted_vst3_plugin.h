// A VST3 effect of another maker, loaded through JUCE, in a cable's chain. Every call into
// the plug-in is fault-guarded; all but the audio callback run on the JUCE message thread.
// A fault marks it failed (audio then passes through) and on most paths abandons the
// instance, which is then dropped without being destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/vst3/hosted_vst3_listener.h"
#include "engine/hosting/vst3/vst3_parameter_bridge.h"
#include "engine/hosting/scan/vst3_class_uid.h"

namespace kova {

class HostedVst3Plugin final : public PluginBase {
public:
    HostedVst3Plugin(std::unique_ptr<juce::AudioPluginInstance>&& instance, HostedPluginDesc&& desc);
    ~HostedVst3Plugin() override;

    const char* typeId() const override { return typeId_.c_str(); }
    const char* displayName() const override { return displayName_.c_str(); }
    const char* category() const override { return category_.c_str(); }
    const char* format() const override { return "vst3"; }
    const char* path() const override { return path_.c_str(); }
    bool hasStateBlob() const override { return instance_ != nullptr; }
    // The JUCE instance, for its editor; on the message thread.
    juce::AudioPluginInstance* juceInstance() const { return instance_.get(); }
    bool getState(std::vector<std::uint8_t>& out) const override;
    bool setState(const std::uint8_t* data, std::size_t size) override;
    std::uint32_t numParameters() const override { return bridge_.size(); }
    const PluginParam* parameter(std::uint32_t index) const override { return bridge_.parameter(index); }
    PluginParam* parameter(std::uint32_t index) override { return bridge_.parameter(index); }
    std::int32_t latencySamples() const override {
        return static_cast<std::int32_t>(latencySamples_.load(std::memory_order_acquire));
    }
    bool mayReportLatency() const override { return true; }
    bool isFailed() const override { return failed_.load(std::memory_order_acquire); }
    // Every path of the shared process and of processPlugin writes each sample of the frames
    // it leaves (the plug-in's output, the input passed through, or silence).
    bool writesEveryOutputSample() const override { return true; }
    // processPlugin feeds the whole input to the plug-in's ports before it writes the output.
    bool mayProcessInPlace() const override { return true; }
    void prefetchState(unsigned stage) const override;
    void setRequestNotifier(void* context, PluginRequestNotify notify) override;
    std::uint32_t pendingRequests() const override;
    std::uint32_t serviceNonRealtimeRequests(bool audioThreadParked) override;
    void onParametersWritten() override;

protected:
    bool preparePlugin(std::uint32_t blockFrames, std::uint32_t channelCount, std::uint32_t rateHz) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;

private:
    // The render thread processed a block lately: engine-side values are announced there.
    bool processedLately() const;
    // Message thread: hands unsynced values to the controller and, through a one-frame
    // block of silence, to the processor (what a processed block would have done).
    void handOverWhileSilent();
    bool detachLatencyListener();
    void attachLatencyListener();
    void abandonInstance();
    // Raised by the render thread: an engine-side value waits for the plug-in.
    void raiseParameterPushRequest();

    std::unique_ptr<juce::AudioPluginInstance> instance_;
    std::unique_ptr<HostedVst3LatencyListener> listener_;
    std::string typeId_;
    std::string path_;
    std::string displayName_;
    std::string category_;
    Vst3ParameterBridge bridge_;
    juce::AudioBuffer<float> workBuffer_;
    juce::MidiBuffer midi_;
    // The silent block of handOverWhileSilent, sized by each prepare.
    juce::AudioBuffer<float> silentBuffer_;
    juce::MidiBuffer silentMidi_;
    // Steady-clock milliseconds of the last block the render thread processed.
    std::atomic<std::int64_t> lastBlockMs_{0};
    // Mirrors pluginPrepared_ for threads other than the graph builder's.
    std::atomic<bool> preparedForHandOver_{false};
    std::atomic<std::uint32_t> latencySamples_{0};
    std::uint32_t channels_ = 2;
    std::uint32_t bufferChannels_ = 2;
    // The plug-in's input channels, all buses, at the last prepare.
    std::uint32_t pluginInputs_ = 2;
    // The plug-in's main bus channels at the last prepare.
    std::uint32_t mainInputs_ = 2;
    std::uint32_t mainOutputs_ = 2;
    std::uint32_t maxBlock_ = 4096;
    double preparedRate_ = 0.0;
    std::uint32_t preparedChannels_ = 0;
    std::uint32_t preparedBlock_ = 0;
    std::atomic<bool> parameterPushPending_{false};
    bool pluginPrepared_ = false;
    bool listenerAttached_ = false;
    bool listenerUsable_ = true;
    std::atomic<bool> failed_{false};
    // processBlock faulted. The jump out of it left the plug-in's own processing lock
    // (JUCE's, and maybe the plug-in's) taken, so the instance is never prepared, released,
    // reset or destroyed again: each of those would wait on that lock for ever.
    std::atomic<bool> renderFaulted_{false};
};

}  // namespace kova
