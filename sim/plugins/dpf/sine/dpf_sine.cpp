// The DPF test sine instrument: one voice that plays the last held MIDI note as a sine at
// "level", with the sustain pedal (CC 64) and all notes off (CC 123) or all sound off
// (CC 120) of a real synthesiser. "crash" selects a call that faults (process, setState or
// prepare); "latency" is the latency it reports.
#include <cmath>

#include "DistrhoPlugin.hpp"
#include "sim/plugins/dpf/dpf_control_map.h"

// Renders one voice sample by sample, applies MIDI at its frame offset and writes the same sample
// to each output. Three fields decide whether it sounds: the held note, the pedal and whether that
// note was let go under the pedal. Activation clears them and reports the latency, and run reports
// it again when the parameter has moved. The process, setState and prepare calls record themselves
// before they ask crashIn whether to fault, so a call that faults has already been recorded.
START_NAMESPACE_DISTRHO

namespace td = kova::sim::test_dpf;

class KovaDpfSine : public Plugin {
public:
    enum Param : uint32_t { kLevel = 0, kCrash, kLatency, kParamCount };
#if KOVA_DPF_SINE_MONO
    static constexpr td::ClassIndex kClass = td::kSineMono;
#else
    static constexpr td::ClassIndex kClass = td::kSineStereo;
#endif

    // The base class takes the counts of parameters, programs and states: three, none and one.
    KovaDpfSine() : Plugin(kParamCount, 0, 1) { td::recordCall(kClass, td::kConstruct); }
    ~KovaDpfSine() override { td::recordCall(kClass, td::kDestroy); }

protected:
    const char* getLabel() const override { return kClass == td::kSineMono ? "KovaDpfSineMono" : "KovaDpfSine"; }
    const char* getDescription() const override { return "Misbehaving sine instrument for host tests"; }
    const char* getMaker() const override { return "KOVA Tests"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override {
        // Keep in step with DISTRHO_PLUGIN_UNIQUE_ID of the same variant.
        return kClass == td::kSineMono ? d_cconst('K', 'd', 'S', 'm') : d_cconst('K', 'd', 'S', 's');
    }

    void initParameter(uint32_t index, Parameter& p) override {
        p.hints = kParameterIsAutomatable;
        switch (index) {
        case kLevel:
            p.name = "Level";
            p.symbol = "level";
            p.ranges = ParameterRanges(0.5f, 0.0f, 1.0f);
            break;
        case kCrash:
            p.hints |= kParameterIsInteger;
            p.name = "Crash";
            p.symbol = "crash";
            p.ranges = ParameterRanges(0.0f, 0.0f, 3.0f);
            p.enumValues.count = 4;
            p.enumValues.restrictedMode = true;
            // DPF takes over this array and frees it. The entry values are the numbers crashIn
            // compares with the crash codes, so they must not be renumbered alone.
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
        }
    }

    void initState(uint32_t, State& state) override {
        state.key = "note";
        state.defaultValue = "";
        state.label = "Note";
        state.hints = kStateIsOnlyForDSP;
    }
    String getState(const char*) const override {
        td::recordCall(kClass, td::kGetState);
        return note_;
    }
    void setState(const char*, const char* value) override {
        td::recordCall(kClass, td::kSetState);
        if (crashIn() == td::kCrashSetState) td::crashNow();
        note_ = value;
    }

    float getParameterValue(uint32_t index) const override { return values_[index]; }
    void setParameterValue(uint32_t index, float value) override {
        // The index goes straight into values_, so it must be below kParamCount.
        td::recordCall(kClass, td::kSetParameter);
        values_[index] = value;
    }

    void activate() override {
        td::recordCall(kClass, td::kActivate);
        if (crashIn() == td::kCrashPrepare) td::crashNow();
        // Storing reported_ here keeps run from reporting the same latency a second time.
        setLatency(reported_ = static_cast<uint32_t>(values_[kLatency]));
        phase_ = 0.0;
        note_on_ = -1;
        sustain_ = false;
        released_ = false;
    }
    void deactivate() override { td::recordCall(kClass, td::kDeactivate); }

    void run(const float**, float** outputs, uint32_t frames, const MidiEvent* events, uint32_t count) override {
        td::recordCall(kClass, td::kRun);
        if (crashIn() == td::kCrashProcess) td::crashNow();
        const uint32_t latency = static_cast<uint32_t>(values_[kLatency]);
        if (latency != reported_) setLatency(reported_ = latency);
        uint32_t next = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            // Events must come sorted by frame. One at frame 10 acts before sample 10 is made, so
            // samples 0 to 9 still use the old note.
            for (; next < count && events[next].frame <= i; ++next) take(events[next]);
            float sample = 0.0f;
            if (note_on_ >= 0) {
                sample = values_[kLevel] * static_cast<float>(std::sin(phase_));
                // Note 69 gives 440 Hz and note 81, an octave up, 880 Hz. At 48000 Hz, 440 Hz adds
                // about 0.0576 radians a frame.
                phase_ += 2.0 * M_PI * 440.0 * std::pow(2.0, (note_on_ - 69) / 12.0) / getSampleRate();
                if (phase_ > 2.0 * M_PI) phase_ -= 2.0 * M_PI;
            }
            for (uint32_t c = 0; c < DISTRHO_PLUGIN_NUM_OUTPUTS; ++c) outputs[c][i] = sample;
        }
        if (td::Control* control = td::controlBlock()) control->lastLatency[kClass] = latency;
    }

private:
    void take(const MidiEvent& e) {
        // Shorter messages are skipped because the branches below read data[2]. The mask drops the
        // channel, so notes on any channel drive the voice.
        if (e.size < 3) return;
        const uint8_t status = e.data[0] & 0xF0;
        // A note on with velocity 0 falls through to the note-off branch. A new note replaces the
        // held one and clears released_, so lifting the pedal later does not cut it.
        if (status == 0x90 && e.data[2] > 0) {
            note_on_ = e.data[1];
            released_ = false;
        } else if ((status == 0x80 || status == 0x90) && e.data[1] == note_on_) {
            release();
        } else if (status == 0xB0 && e.data[1] == 64) {
            sustain_ = e.data[2] >= 64;
            // Note 60 on, pedal down, note 60 off leaves it sounding with released_ set; pedal up
            // then ends it. A key still held survives the pedal's release.
            if (!sustain_ && released_) note_on_ = -1;
        } else if (status == 0xB0 && e.data[1] == 123) {
            release();  // the pedal still holds what it holds
        } else if (status == 0xB0 && e.data[1] == 120) {
            note_on_ = -1;
        }
    }
    // A note let go sounds on while the pedal is down.
    void release() {
        if (sustain_) {
            released_ = true;
        } else {
            note_on_ = -1;
        }
    }
    uint32_t crashIn() const {
        const uint32_t switched = td::switchedCrash(kClass);
        // The switch for this class wins over the parameter. Rounding makes a host value such as
        // 1.999 count as 2.
        return switched != td::kCrashNone ? switched : static_cast<uint32_t>(std::lround(values_[kCrash]));
    }

    // Same values as the defaults in initParameter, so a new instance agrees with what the host
    // was told.
    float values_[kParamCount] = {0.5f, 0.0f, 0.0f};
    double phase_ = 0.0;
    int note_on_ = -1;
    bool sustain_ = false;
    bool released_ = false;  // let go, held by the pedal
    String note_;
    uint32_t reported_ = 0;  // the latency last given to the host
};

Plugin* createPlugin() { return new KovaDpfSine(); }

END_NAMESPACE_DISTRHO
