// The engine's parameter records for a hosted VST3 effect, built once from the plug-in's JUCE
// parameters. The engine writes the records (through PluginParam::setClamped), the plug-in
// changes its own values, and the bridge reconciles both on the message thread when the
// effect's requests are serviced; an engine write not yet handed over wins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/effects/plugin_param.h"

namespace kova {

struct BridgedParameter {
    juce::AudioProcessorParameter* parameter = nullptr;  // the plug-in's; not owned
    std::string id;
    std::string name;
    std::vector<std::string> labels;
    std::vector<const char*> labelPointers;
    PluginParam record;
    float lastSyncedValue = 0.0f;  // the value last exchanged with the plug-in
    std::int32_t stepCount = 0;    // 0 continuous, else the number of discrete values
};

// What one guarded call reads from a plug-in parameter.
struct ParameterInfoSnapshot {
    juce::String name;
    juce::StringArray valueTexts;
    float defaultValue = 0.0f;
    float value = 0.0f;
    int numSteps = 0;
    bool discrete = false;
    bool boolean = false;
};

class Vst3ParameterBridge {
public:
    static constexpr std::uint32_t kMaxBridged = 512;

    // Message thread. A parameter whose snapshot faults is left out; later ones move up.
    void build(juce::AudioPluginInstance& instance);
    std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
    bool empty() const { return entries_.empty(); }
    // The entry's record, or the fallback record for an index without one.
    const PluginParam* parameter(std::uint32_t index) const;
    PluginParam* parameter(std::uint32_t index);

    // Render thread: some record holds a value not yet handed to the plug-in.
    bool hasUnsyncedValue() const noexcept;
    // Render thread: asks for what hasUnsyncedValue reads, ahead of the block's other work
    // (the first parameters only: more lines than that would not be in flight at once).
    void prefetchSyncState() const noexcept;
    // The step before prefetchSyncState, in an earlier call: the table of the first entries.
    void prefetchEntryTable() const noexcept;
    static constexpr std::size_t kPrefetchedParams = 32;
    // Message thread: takes the plug-in's values into records the engine has not changed.
    void pullParameterValues();
    // Message thread: hands the engine's changed values to the plug-in.
    void pushParameterValues();

    // Conversions between the plug-in's normalised values and the records' values.
    static float quantiseNormalised(const BridgedParameter& entry, float normalised);
    static float toNormalised(const BridgedParameter& entry, float value);

private:
    std::vector<std::unique_ptr<BridgedParameter>> entries_;
    PluginParam fallbackParameter_;
};

// Test-only: called by the pull between its check of a record and its store, so that a test
// can write the record there as a racing engine thread would.
using BridgePullHook = void (*)(PluginParam& record);
void setBridgePullHookForTesting(BridgePullHook hook);

}  // namespace kova
