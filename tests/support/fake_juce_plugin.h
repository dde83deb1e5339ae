// An in-process stand-in for a JUCE plug-in instance, for tests of the hosted VST3 objects
// where a real plug-in cannot be made to misbehave on cue. Its parameters are described by
// the test; switches make chosen calls fault for real (an access violation); counters and
// the threads of its calls show what the host did. Header-only: only tests that link JUCE
// include it.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kova::test {

enum class FakeCall : std::uint32_t {
    Prepare = 0,
    Process,
    Release,
    GetState,
    SetState,
    Reset,
    Destroy,
    Count
};

struct FakeParamSpec {
    std::string id;
    std::string name;
    std::vector<std::string> texts;  // getAllValueStrings
    int steps = 0x7fffffff;          // JUCE's default for continuous parameters
    bool boolean = false;
    float defaultValue = 0.0f;
    float value = 0.0f;
    bool faultsOnSnapshot = false;
};

// Counters the fake keeps past its own destruction.
struct FakePluginRecord {
    std::atomic<int> calls[static_cast<int>(FakeCall::Count)]{};
    std::atomic<int> callsOffMessageThread{0};  // calls other than process not on `messageThread`
    std::atomic<bool> fault[static_cast<int>(FakeCall::Count)]{};
    std::thread::id messageThread;
    std::atomic<double> lastRate{0.0};
    std::atomic<int> lastBlock{0};
    int latencyAtPrepare = 0;
    std::vector<std::uint8_t> state{1, 2, 3};
    int call(FakeCall c) const { return calls[static_cast<int>(c)].load(); }
    void faultIn(FakeCall c, bool on = true) { fault[static_cast<int>(c)].store(on); }
};

inline void fakeFaultNow() {
    static volatile std::uintptr_t nowhere = 0x10;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

class FakeJuceParameter final : public juce::HostedAudioProcessorParameter {
public:
    explicit FakeJuceParameter(FakeParamSpec spec) : spec_(std::move(spec)), value_(spec_.value) {}
    float getValue() const override { return value_.load(); }
    void setValue(float v) override {
        value_.store(v);
        setValueCalls.fetch_add(1);
    }
    float getDefaultValue() const override { return spec_.defaultValue; }
    juce::String getName(int) const override {
        if (spec_.faultsOnSnapshot) fakeFaultNow();
        return juce::String(spec_.name);
    }
    juce::String getLabel() const override { return {}; }
    float getValueForText(const juce::String& t) const override { return t.getFloatValue(); }
    int getNumSteps() const override { return spec_.steps; }
    bool isDiscrete() const override { return !spec_.texts.empty() || spec_.boolean; }
    bool isBoolean() const override { return spec_.boolean; }
    juce::StringArray getAllValueStrings() const override {
        juce::StringArray a;
        for (const auto& t : spec_.texts) a.add(juce::String(t));
        return a;
    }
    juce::String getParameterID() const override { return juce::String(spec_.id); }
    // The plug-in changing its own value, as from its editor or a thread of its own.
    void changeFromPlugin(float v) { setValueNotifyingHost(v); }
    std::atomic<int> setValueCalls{0};

private:
    FakeParamSpec spec_;
    std::atomic<float> value_;
};

class FakeJucePlugin final : public juce::AudioPluginInstance {
public:
    // Stereo in and out for an effect; no input and `outputs` channels for an instrument.
    FakeJucePlugin(FakePluginRecord& record, const std::vector<FakeParamSpec>& params, bool instrument = false,
                   int outputs = 2)
        : juce::AudioPluginInstance(instrument ? BusesProperties().withOutput("Out", juce::AudioChannelSet::canonicalChannelSet(outputs))
                                               : BusesProperties()
                                                     .withInput("In", juce::AudioChannelSet::stereo())
                                                     .withOutput("Out", juce::AudioChannelSet::stereo())),
          record_(record), instrument_(instrument), outputs_(outputs) {
        for (const auto& p : params) addHostedParameter(std::make_unique<FakeJuceParameter>(p));
    }
    ~FakeJucePlugin() override {
        enter(FakeCall::Destroy);
    }

    // An instrument that changes its output count by itself, as after a preset change.
    void changeOutputs(int outputs) {
        outputs_ = outputs;
        setPlayConfigDetails(0, outputs, getSampleRate(), getBlockSize());
        updateHostDisplay(ChangeDetails().withLatencyChanged(true));
    }
    FakeJuceParameter& param(int index) { return *static_cast<FakeJuceParameter*>(getParameters()[index]); }
    // What the last processed block received on channel 0, frame 0.
    std::atomic<float> firstInputSample{0.0f};
    std::atomic<int> lastMidiEvents{0};
    std::atomic<int> lastMidiFirstSize{0};
    std::atomic<int> lastMidiFirstOffset{-1};

    void fillInPluginDescription(juce::PluginDescription& d) const override {
        d.name = "Fake";
        d.pluginFormatName = "VST3";
        d.isInstrument = instrument_;
    }
    const juce::String getName() const override { return "Fake"; }
    void prepareToPlay(double rate, int block) override {
        enter(FakeCall::Prepare);
        record_.lastRate.store(rate);
        record_.lastBlock.store(block);
        setLatencySamples(record_.latencyAtPrepare);
    }
    void releaseResources() override { enter(FakeCall::Release); }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override {
        record_.calls[static_cast<int>(FakeCall::Process)].fetch_add(1);
        if (record_.fault[static_cast<int>(FakeCall::Process)].load()) fakeFaultNow();
        if (buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0) firstInputSample.store(buffer.getSample(0, 0));
        lastMidiEvents.store(midi.getNumEvents());
        if (!midi.isEmpty()) {
            const auto first = *midi.begin();
            lastMidiFirstSize.store(first.numBytes);
            lastMidiFirstOffset.store(first.samplePosition);
        }
        // Each channel c becomes input × 2 + c + 1 so a test can tell the channels apart.
        for (int c = 0; c < buffer.getNumChannels(); ++c) {
            float* d = buffer.getWritePointer(c);
            for (int i = 0; i < buffer.getNumSamples(); ++i) d[i] = d[i] * 2.0f + static_cast<float>(c + 1);
        }
    }
    void reset() override { enter(FakeCall::Reset); }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return instrument_; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& dest) override {
        enter(FakeCall::GetState);
        dest.replaceAll(record_.state.data(), record_.state.size());
    }
    void setStateInformation(const void* data, int size) override {
        enter(FakeCall::SetState);
        const auto* b = static_cast<const std::uint8_t*>(data);
        record_.state.assign(b, b + size);
    }
    // An instrument's outputs are fixed, as a mono synthesiser's are.
    bool isBusesLayoutSupported(const BusesLayout& layout) const override {
        return !instrument_ || layout.getMainOutputChannels() == outputs_;
    }

private:
    void enter(FakeCall c) {
        record_.calls[static_cast<int>(c)].fetch_add(1);
        if (std::this_thread::get_id() != record_.messageThread) record_.callsOffMessageThread.fetch_add(1);
        if (record_.fault[static_cast<int>(c)].load()) fakeFaultNow();
    }
    FakePluginRecord& record_;
    bool instrument_;
    int outputs_;
};

// Parameters named after their index: "id<i>", "Param <i>".
inline std::vector<FakeParamSpec> plainFakeParams(int count) {
    std::vector<FakeParamSpec> specs(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        specs[static_cast<std::size_t>(i)].id = "id" + std::to_string(i);
        specs[static_cast<std::size_t>(i)].name = "Param " + std::to_string(i);
    }
    return specs;
}

}  // namespace kova::test
