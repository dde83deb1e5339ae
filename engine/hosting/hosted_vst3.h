// Minimal hosted VST3 effect and instrument over a JUCE plug-in instance. Built and destroyed
// on the JUCE message thread; plug-in preparation hops there under fault guards, audio runs
// on the render thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/instrument.h"
#include "engine/hosting/vst3_class_uid.h"

namespace kova {

// The plug-in's parameters as the engine lists them; the texts live as long as the list.
class HostedParamList {
public:
    // Replaces the whole list, so pointers from an earlier at() and their texts do not survive it.
    // Reads the plug-in, so the adapters call it on the message thread.
    void build(juce::AudioPluginInstance& instance);
    std::uint32_t size() const { return static_cast<std::uint32_t>(params_.size()); }
    // Null when the index is past the end.
    const PluginParam* at(std::uint32_t index) const;
    PluginParam* at(std::uint32_t index);

private:
    // Index text and name in turn, two per parameter. Must not change while params_ is in use,
    // because its entries were built from these strings' pointers.
    std::vector<std::string> texts_;
    std::vector<PluginParam> params_;
};

// Audio buffers sized at prepare, so that processing allocates nothing.
class HostedAudioBuffers {
public:
    // Call after the bus layout is settled. Until then maxFrames_ is 0 and run() copies no frames.
    void prepare(juce::AudioPluginInstance& instance, std::uint32_t maxFrames);
    // Runs one block: `in` (interleaved, may be null) into the plug-in's inputs, its outputs
    // into `out` (interleaved). Frames beyond the prepared size are left as they are.
    void run(juce::AudioPluginInstance& instance, const float* in, std::uint32_t inChannels, float* out,
             std::uint32_t outChannels, std::uint32_t frames, const juce::MidiBuffer* midiIn);

private:
    // Carries the inputs into the plug-in and its outputs back, one array per channel.
    juce::AudioBuffer<float> buffer_;
    juce::MidiBuffer midi_;
    std::uint32_t maxFrames_ = 0;
};

// An effect whose plug-in may fail at run time without stopping the audio: it stays in place and
// bypasses the plug-in.
class HostedVst3Plugin final : public PluginBase {
public:
    HostedVst3Plugin(std::unique_ptr<juce::AudioPluginInstance> instance, HostedPluginDesc desc);
    ~HostedVst3Plugin() override;

    const char* typeId() const override { return desc_.id.c_str(); }
    const char* displayName() const override { return displayName_.c_str(); }
    const char* category() const override { return category_.c_str(); }
    const char* format() const override { return "vst3"; }
    const char* path() const override { return desc_.path.c_str(); }
    // Turns false after a failure, in step with getState() and setState(), which then refuse as
    // well.
    bool hasStateBlob() const override { return instance_ != nullptr && !failed_.load(); }
    bool getState(std::vector<std::uint8_t>& out) const override;
    bool setState(const std::uint8_t* data, std::size_t size) override;
    std::uint32_t numParameters() const override { return params_.size(); }
    const PluginParam* parameter(std::uint32_t index) const override { return params_.at(index); }
    PluginParam* parameter(std::uint32_t index) override { return params_.at(index); }
    std::int32_t latencySamples() const override { return latency_.load(); }
    bool mayReportLatency() const override { return true; }
    bool isFailed() const override { return failed_.load(); }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;

private:
    // May be null, so each path that uses it checks first or depends on prepared_, which is set
    // only with an instance.
    std::unique_ptr<juce::AudioPluginInstance> instance_;
    HostedPluginDesc desc_;
    std::string displayName_;
    std::string category_;
    // Built once in the constructor, so pointers from parameter() stay valid for the adapter's
    // life.
    HostedParamList params_;
    HostedAudioBuffers buffers_;
    // Written on the message thread during preparation and atomic so that other threads can read
    // it.
    std::atomic<std::int32_t> latency_{0};
    // Set when preparation or release faults and never cleared; a new adapter is needed to try the
    // plug-in again.
    std::atomic<bool> failed_{false};
    // A plain bool read by each block, so preparation and release must not overlap with
    // processing.
    bool prepared_ = false;
};

// Follows the effect's threading and failure rules, but takes MIDI events instead of audio input
// and falls back to silence.
class HostedVst3Instrument final : public instruments::IInstrument {
public:
    HostedVst3Instrument(std::unique_ptr<juce::AudioPluginInstance> instance, HostedPluginDesc desc);
    ~HostedVst3Instrument() override;

    void prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) override;
    void reset() override;
    void render(float* out, std::uint32_t frames, const BlockMidiEvent* events,
                std::uint32_t numEvents) override;
    const char* name() const override { return name_.c_str(); }
    const char* typeId() const override { return desc_.id.c_str(); }
    bool hasStateBlob() const override { return instance_ != nullptr && !failed_.load(); }
    bool getState(std::vector<std::uint8_t>& out) const override;
    bool setState(const std::uint8_t* data, std::size_t size) override;
    std::int32_t latencySamples() const override { return latency_.load(); }
    bool isFailed() const override { return failed_.load(); }
    std::uint32_t numParameters() const override { return params_.size(); }
    const PluginParam* parameter(std::uint32_t index) const override { return params_.at(index); }
    PluginParam* parameter(std::uint32_t index) override { return params_.at(index); }

private:
    std::unique_ptr<juce::AudioPluginInstance> instance_;
    HostedPluginDesc desc_;
    std::string name_;
    HostedParamList params_;
    HostedAudioBuffers buffers_;
    // The block's events in JUCE form; run() copies those within the block into its own buffer,
    // which the plug-in may then change.
    juce::MidiBuffer events_;
    // Interleave width of render()'s output: `out` must hold frames * channels_ samples.
    std::uint32_t channels_ = 2;
    std::atomic<std::int32_t> latency_{0};
    // Set when preparation faults and never cleared. From then on render() gives silence and the
    // destructor leaves the instance undeleted.
    std::atomic<bool> failed_{false};
    bool prepared_ = false;
};

}  // namespace kova
