// The DPF test effect: a stereo gain whose parameters make it misbehave on purpose. "crash"
// selects a call that faults (process, setState or prepare); "latency" is the latency it
// reports; changing "selfset" makes the plug-in itself move "echo" to the same value, as a
// plug-in's own parameter change. Two programs set the gain.
#include <cmath>

#include "DistrhoPlugin.hpp"
#include "sim/plugins/dpf/dpf_control_map.h"

START_NAMESPACE_DISTRHO

namespace td = kova::sim::test_dpf;

// Host calls and run() share values_, indexed by Param. The callbacks that can fault count
// themselves before they check crashIn(), so the control block still shows the call that ended the
// process.
class KovaDpfEffect : public Plugin {
public:
    enum Param : uint32_t { kGain = 0, kCrash, kLatency, kSelfSet, kEcho, kParamCount };

    // The base class takes the counts of parameters, programs and states: five, two and one.
    KovaDpfEffect() : Plugin(kParamCount, 2, 1) { td::recordCall(td::kEffect, td::kConstruct); }
    ~KovaDpfEffect() override { td::recordCall(td::kEffect, td::kDestroy); }

protected:
    const char* getLabel() const override { return "KovaDpfEffect"; }
    const char* getDescription() const override { return "Misbehaving stereo gain for host tests"; }
    const char* getMaker() const override { return "KOVA Tests"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('K', 'd', 'F', 'x'); }

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override {
        // Puts the channels in one stereo group, so that a host sees a stereo bus and not separate
        // mono ports; the base class fills in the rest.
        port.groupId = kPortGroupStereo;
        Plugin::initAudioPort(input, index, port);
    }

    void initParameter(uint32_t index, Parameter& p) override {
        p.hints = kParameterIsAutomatable;
        switch (index) {
        case kGain:
            p.name = "Gain";
            p.symbol = "gain";
            p.ranges = ParameterRanges(1.0f, 0.0f, 2.0f);
            break;
        case kCrash:
            p.hints |= kParameterIsInteger;
            p.name = "Crash";
            p.symbol = "crash";
            p.ranges = ParameterRanges(0.0f, 0.0f, 3.0f);
            p.enumValues.count = 4;
            p.enumValues.restrictedMode = true;
            // The framework frees this array with delete[], so it must come from new[]. The values
            // must match CrashIn, because crashIn() uses the rounded parameter as such a number.
            p.enumValues.values = new ParameterEnumerationValue[4]{
                {0.0f, "Never"}, {1.0f, "In process"}, {2.0f, "In setState"}, {3.0f, "In prepare"}};
            break;
        case kLatency:
            p.hints |= kParameterIsInteger;
            p.name = "Latency";
            p.symbol = "latency";
            p.unit = "samples";
            p.ranges = ParameterRanges(0.0f, 0.0f, 4096.0f);
            break;
        case kSelfSet:
            p.name = "Self set";
            p.symbol = "selfset";
            p.ranges = ParameterRanges(0.0f, 0.0f, 1.0f);
            break;
        case kEcho:
            p.name = "Echo";
            p.symbol = "echo";
            p.ranges = ParameterRanges(0.0f, 0.0f, 1.0f);
            break;
        }
    }

    void initProgramName(uint32_t index, String& name) override { name = index == 0 ? "Unity" : "Half"; }
    // Changes the gain alone; a crash, latency or echo setting survives a program change.
    void loadProgram(uint32_t index) override { values_[kGain] = index == 0 ? 1.0f : 0.5f; }

    void initState(uint32_t, State& state) override {
        state.key = "note";
        state.defaultValue = "";
        state.label = "Note";
        state.hints = kStateIsOnlyForDSP;
    }
    // The key is ignored here and in setState because the plug-in declares a single state.
    String getState(const char*) const override {
        td::recordCall(td::kEffect, td::kGetState);
        return note_;
    }
    void setState(const char*, const char* value) override {
        td::recordCall(td::kEffect, td::kSetState);
        // Faults before the assignment, so the old note is still in place at the crash.
        if (crashIn() == td::kCrashSetState) td::crashNow();
        note_ = value;
    }

    float getParameterValue(uint32_t index) const override { return values_[index]; }
    void setParameterValue(uint32_t index, float value) override {
        td::recordCall(td::kEffect, td::kSetParameter);
        values_[index] = value;
    }

    void activate() override {
        td::recordCall(td::kEffect, td::kActivate);
        if (crashIn() == td::kCrashPrepare) td::crashNow();
        // Reports the latency at every activation, even an unchanged one, and remembers it for the
        // comparison in run().
        setLatency(reported_ = static_cast<uint32_t>(values_[kLatency]));
    }
    void deactivate() override { td::recordCall(td::kEffect, td::kDeactivate); }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        td::recordCall(td::kEffect, td::kRun);
        if (crashIn() == td::kCrashProcess) td::crashNow();
        const uint32_t latency = static_cast<uint32_t>(values_[kLatency]);
        // Tells the host only on a change: going from 64 to 128 is reported in the next block, and
        // later blocks find the two equal.
        if (latency != reported_) setLatency(reported_ = latency);
        if (values_[kSelfSet] != values_[kEcho]) {
            // Stored before the request so that it is made once. With selfset at 0.7 and echo at
            // 0, this block requests 0.7 and the next finds them equal. If the host moves echo
            // alone, the next block pulls it back to selfset.
            values_[kEcho] = values_[kSelfSet];
            requestParameterValueChange(kEcho, values_[kEcho]);
        }
        // Read once, so the whole block has one gain and lastGain shows the value really applied.
        const float gain = values_[kGain];
        for (uint32_t c = 0; c < 2; ++c) {
            for (uint32_t i = 0; i < frames; ++i) outputs[c][i] = inputs[c][i] * gain;
        }
        if (td::Control* control = td::controlBlock()) {
            control->lastGain[td::kEffect] = gain;
            control->lastLatency[td::kEffect] = latency;
        }
    }

private:
    uint32_t crashIn() const {
        const uint32_t switched = td::switchedCrash(td::kEffect);
        // The control block's switch wins over the parameter. Rounding matters because a host's
        // scaled value may arrive as 1.9999, which a plain cast would turn into 1 instead of 2.
        return switched != td::kCrashNone ? switched : static_cast<uint32_t>(std::lround(values_[kCrash]));
    }

    // In the order of Param; these must equal the defaults given in initParameter.
    float values_[kParamCount] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    String note_;
    uint32_t reported_ = 0;  // the latency last given to the host
};

// The framework's entry point for creating an instance, which it then owns and deletes.
Plugin* createPlugin() { return new KovaDpfEffect(); }

END_NAMESPACE_DISTRHO
