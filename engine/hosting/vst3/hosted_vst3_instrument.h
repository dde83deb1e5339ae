// A VST3 instrument of another maker, loaded through JUCE, playing a MIDI channel. It follows
// the hosted effect's rules: guarded calls, the message thread for all but rendering, failed
// on a fault (then silent) and abandoned on most paths. It has no parameter bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/hosting/instruments/instrument.h"
#include "engine/hosting/vst3/hosted_vst3_listener.h"
#include "engine/hosting/scan/vst3_class_uid.h"

namespace kova {

// The length of a MIDI message by its status byte (1, 2 or 3).
std::uint32_t midiMessageLength(std::uint8_t status);

class HostedVst3Instrument final : public instruments::IInstrument {
public:
    HostedVst3Instrument(std::unique_ptr<juce::AudioPluginInstance>&& instance, HostedPluginDesc&& desc);
    ~HostedVst3Instrument() override;

    bool hasStateBlob() const override { return instance_ != nullptr; }
    // The JUCE instance, for its editor; on the message thread.
    juce::AudioPluginInstance* juceInstance() const { return instance_.get(); }
    bool getState(std::vector<std::uint8_t>& out) const override;
    bool setState(const std::uint8_t* data, std::size_t size) override;
    void prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) override;
    void reset() override;
    void render(float* out, std::uint32_t frames, const BlockMidiEvent* events, std::uint32_t numEvents) override;
    const char* name() const override { return name_.c_str(); }
    const char* typeId() const override { return typeId_.c_str(); }
    std::int32_t latencySamples() const override {
        return static_cast<std::int32_t>(latencySamples_.load(std::memory_order_acquire));
    }
    bool isFailed() const override { return failed_.load(std::memory_order_acquire); }
    bool needsReprepare() const override { return prepared_ && preparedChannels_ == 0; }
    void onAudioThreadParked(bool resetState) override { (void)resetState; }
    void setRequestNotifier(void* context, PluginRequestNotify notify) override;
    std::uint32_t pendingRequests() const override;
    std::uint32_t serviceNonRealtimeRequests(bool audioThreadParked) override;

private:
    bool detachLatencyListener();
    void attachLatencyListener();
    void abandonInstance();

    std::unique_ptr<juce::AudioPluginInstance> instance_;
    std::unique_ptr<HostedVst3InstrumentLatencyListener> listener_;
    std::string typeId_;
    std::string name_;
    juce::AudioBuffer<float> workBuffer_;
    juce::MidiBuffer midi_;
    std::atomic<std::uint32_t> latencySamples_{0};
    std::uint32_t channels_ = 2;
    std::uint32_t bufferChannels_ = 2;
    std::uint32_t pluginOutputs_ = 2;
    std::uint32_t maxBlock_ = 4096;
    double preparedRate_ = 0.0;
    std::uint32_t preparedChannels_ = 0;
    std::uint32_t preparedBlock_ = 0;
    bool prepared_ = false;
    bool listenerAttached_ = false;
    bool listenerUsable_ = true;
    // Some guarded call faulted: the destructor then leaves the instance undestroyed.
    bool anyCallFaulted_ = false;
    std::atomic<bool> failed_{false};
    // processBlock faulted: as for the effect, the instance is never prepared, reset,
    // released or destroyed again, since the jump left its processing lock taken.
    std::atomic<bool> renderFaulted_{false};
};

}  // namespace kova
