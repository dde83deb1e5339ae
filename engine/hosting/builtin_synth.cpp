/*
 * Plays one sine voice from MIDI events and publishes a parameter table and meters beside it.
 * render() clears the block, cuts it at the event offsets, and alternates renderFrames() for the
 * audio with applyEvent() for the state change. Events never touch the samples directly: they set
 * a target gain and a phase step, and the per-frame smoothing in renderFrames() follows them.
 * prepare() must come before the first block, since it fixes the sample rate, channel count and
 * smoothing factor. Meters cross threads as relaxed atomics, while the rest of the voice state is
 * plain and belongs to whoever renders.
 */
#include "engine/hosting/builtin_synth.h"

#include <cmath>

namespace kova::instruments {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
// Peak amplitude at full velocity, about 12 dB below full scale.
constexpr float kVoiceLevel = 0.25f;

// The records 0 to 39; the remaining ones stay default-constructed (empty).
PluginParam makeParam(const char* id, const char* name, float min, float max, float def, ParamUnit unit,
                      ParamCurve curve, ParamShownAs shownAs, const char* group, float step, std::uint8_t precision) {
    return PluginParam(id, name, min, max, def, unit, curve, shownAs, false, group, step, precision, nullptr, 0);
}

// The array position is the index that parameter() answers to, so moving a record changes what an
// index means to callers. `p` needs room for at least 40 records. Records with a log curve all
// have a minimum above zero, as a logarithm needs.
void fillParameters(PluginParam* p) {
    using U = ParamUnit;
    using C = ParamCurve;
    using S = ParamShownAs;
    const char* osc = "Oscillators";
    const char* flt = "Filter";
    p[0] = makeParam("osc1_wave", "Osc 1 Wave", 0, 5, 2, U::None, C::Linear, S::Select, osc, 1, 0);
    p[1] = makeParam("osc2_wave", "Osc 2 Wave", 0, 5, 2, U::None, C::Linear, S::Select, osc, 1, 0);
    p[2] = makeParam("osc2_semi", "Osc 2 Semi", -24, 24, 0, U::Semitones, C::Stepped, S::Knob, osc, 1, 0);
    p[3] = makeParam("osc2_fine", "Osc 2 Fine", -50, 50, 0, U::Cents, C::Linear, S::Knob, osc, 0, 1);
    p[4] = makeParam("osc_mix", "Osc Mix", 0, 100, 0, U::Percent, C::Linear, S::Knob, osc, 0, 0);
    p[5] = makeParam("pulse_width", "Pulse Width", 5, 95, 50, U::Percent, C::Linear, S::Knob, osc, 0, 0);
    p[6] = makeParam("sub_level", "Sub", 0, 100, 0, U::Percent, C::Linear, S::Knob, osc, 0, 0);
    p[7] = makeParam("noise_level", "Noise", 0, 100, 0, U::Percent, C::Linear, S::Knob, osc, 0, 0);
    p[8] = makeParam("unison", "Unison", 1, 7, 1, U::None, C::Stepped, S::Knob, osc, 1, 0);
    p[9] = makeParam("detune", "Detune", 0, 50, 12, U::Cents, C::Linear, S::Knob, osc, 0, 1);
    p[10] = makeParam("spread", "Spread", 0, 100, 60, U::Percent, C::Linear, S::Knob, osc, 0, 0);
    p[11] = makeParam("filter_type", "Filter Type", 0, 5, 1, U::None, C::Linear, S::Select, flt, 1, 0);
    p[12] = makeParam("cutoff", "Cutoff", 20, 20000, 20000, U::Hz, C::Log, S::Knob, flt, 0, 0);
    p[13] = makeParam("resonance", "Resonance", 0, 1, 0, U::None, C::Pow2, S::Knob, flt, 0, 2);
    p[14] = makeParam("drive", "Drive", 0, 100, 0, U::Percent, C::Linear, S::Knob, flt, 0, 0);
    p[15] = makeParam("filter_env", "Filter Env", -100, 100, 0, U::Percent, C::Linear, S::Knob, flt, 0, 0);
    p[16] = makeParam("key_track", "Key Track", 0, 100, 0, U::Percent, C::Linear, S::Knob, flt, 0, 0);
    const char* ampEnv = "Amp Envelope";
    p[17] = makeParam("amp_a", "Amp Attack", 0.5f, 10000, 5, U::Ms, C::Log, S::Knob, ampEnv, 0, 0);
    p[18] = makeParam("amp_d", "Amp Decay", 1, 20000, 400, U::Ms, C::Log, S::Knob, ampEnv, 0, 0);
    p[19] = makeParam("amp_s", "Amp Sustain", 0, 100, 70, U::Percent, C::Linear, S::Knob, ampEnv, 0, 0);
    p[20] = makeParam("amp_r", "Amp Release", 1, 20000, 250, U::Ms, C::Log, S::Knob, ampEnv, 0, 0);
    const char* fltEnv = "Filter Envelope";
    p[21] = makeParam("flt_a", "Filter Attack", 0.5f, 10000, 5, U::Ms, C::Log, S::Knob, fltEnv, 0, 0);
    p[22] = makeParam("flt_d", "Filter Decay", 1, 20000, 300, U::Ms, C::Log, S::Knob, fltEnv, 0, 0);
    p[23] = makeParam("flt_s", "Filter Sustain", 0, 100, 0, U::Percent, C::Linear, S::Knob, fltEnv, 0, 0);
    p[24] = makeParam("flt_r", "Filter Release", 1, 20000, 300, U::Ms, C::Log, S::Knob, fltEnv, 0, 0);
    p[25] = makeParam("lfo1_rate", "LFO 1 Rate", 0.01f, 40, 5, U::Hz, C::Log, S::Knob, "LFO 1", 0, 2);
    p[26] = makeParam("lfo1_shape", "LFO 1 Shape", 0, 6, 0, U::None, C::Linear, S::Select, "LFO 1", 1, 0);
    p[27] = makeParam("lfo1_retrig", "LFO 1 Retrigger", 0, 1, 0, U::None, C::Linear, S::Toggle, "LFO 1", 1, 0);
    p[28] = makeParam("lfo1_fade", "LFO 1 Fade In", 0, 5000, 0, U::Ms, C::Linear, S::Knob, "LFO 1", 0, 0);
    p[29] = makeParam("lfo2_rate", "LFO 2 Rate", 0.01f, 40, 0.5f, U::Hz, C::Log, S::Knob, "LFO 2", 0, 2);
    p[30] = makeParam("lfo2_shape", "LFO 2 Shape", 0, 6, 0, U::None, C::Linear, S::Select, "LFO 2", 1, 0);
    p[31] = makeParam("lfo2_retrig", "LFO 2 Retrigger", 0, 1, 0, U::None, C::Linear, S::Toggle, "LFO 2", 1, 0);
    p[32] = makeParam("lfo2_fade", "LFO 2 Fade In", 0, 5000, 0, U::Ms, C::Linear, S::Knob, "LFO 2", 0, 0);
    p[33] = makeParam("mod1_src", "Mod 1 Source", 0, 8, 0, U::None, C::Linear, S::Select, "Mod 1", 1, 0);
    p[34] = makeParam("mod1_dst", "Mod 1 Target", 0, 9, 0, U::None, C::Linear, S::Select, "Mod 1", 1, 0);
    p[35] = makeParam("mod1_depth", "Mod 1 Depth", -100, 100, 0, U::Percent, C::Linear, S::Knob, "Mod 1", 0, 0);
    p[36] = makeParam("mod2_src", "Mod 2 Source", 0, 8, 0, U::None, C::Linear, S::Select, "Mod 2", 1, 0);
    p[37] = makeParam("mod2_dst", "Mod 2 Target", 0, 9, 0, U::None, C::Linear, S::Select, "Mod 2", 1, 0);
    p[38] = makeParam("mod2_depth", "Mod 2 Depth", -100, 100, 0, U::Percent, C::Linear, S::Knob, "Mod 2", 0, 0);
    p[39] = makeParam("mod3_src", "Mod 3 Source", 0, 8, 0, U::None, C::Linear, S::Select, "Mod 3", 1, 0);
}

}  // namespace

BuiltinSynth::BuiltinSynth() { fillParameters(params_); }

void BuiltinSynth::prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) {
    (void)maxBlockFrames;
    // A zero rate or channel count falls back to a usable value, because the rate is a divisor
    // here and in applyEvent().
    sampleRate_ = sampleRate == 0 ? 48000 : sampleRate;
    channels_ = channels == 0 ? 2 : channels;
    // About 5 ms to settle, so notes start and stop without clicks.
    gainStep_ = 1.0f - std::exp(-1.0f / (0.005f * static_cast<float>(sampleRate_)));
    // A note carried over would keep a phase step worked out for the old sample rate, so the voice
    // starts silent.
    reset();
}

// Silences the voice at once, without the fade, and leaves the parameters alone. It is also what
// brings the peak meter back down, since rendering only raises it.
void BuiltinSynth::reset() {
    note_ = -1;
    sustainDown_ = false;
    noteHeldBySustain_ = false;
    gain_ = 0.0f;
    targetGain_ = 0.0f;
    phase_ = 0.0f;
    activeVoices_.store(0.0f, std::memory_order_relaxed);
    outPeak_.store(0.0f, std::memory_order_relaxed);
}

// Changes the voice state for one MIDI message. The low four status bits are masked off, so all
// MIDI channels play the same voice, and other message kinds are ignored.
void BuiltinSynth::applyEvent(const MidiEvent& event) {
    const unsigned kind = event.status & 0xF0u;
    // MIDI lets a note-on with velocity 0 stand for a note-off.
    const bool noteOff = kind == 0x80u || (kind == 0x90u && event.data2 == 0);
    if (noteOff) {
        // The latest note owns the voice. After 60 and then 64, releasing 60 changes nothing and
        // releasing 64 fades out, without going back to 60.
        if (event.data1 != note_) return;
        if (sustainDown_) noteHeldBySustain_ = true;
        else targetGain_ = 0.0f;
        return;
    }
    if (kind == 0x90u) {
        // Gain and phase are left as they are, so a note that replaces a sounding one continues
        // the waveform without a jump.
        note_ = event.data1;
        noteHeldBySustain_ = false;
        // Equal temperament around note 69 at 440 Hz: note 81 gives 440 * 2^(12/12) = 880 Hz.
        const float hz = 440.0f * std::exp2((static_cast<float>(note_) - 69.0f) / 12.0f);
        phaseStep_ = kTwoPi * hz / static_cast<float>(sampleRate_);
        // Velocity scales linearly: 127 gives 0.25 and 64 gives about 0.126.
        targetGain_ = kVoiceLevel * static_cast<float>(event.data2) / 127.0f;
        return;
    }
    if (kind == 0xB0u) {
        if (event.data1 == 64) {
            sustainDown_ = event.data2 >= 64;
            // Lifting the pedal ends only a note whose key is already up. A key still held keeps
            // sounding.
            if (!sustainDown_ && noteHeldBySustain_) {
                noteHeldBySustain_ = false;
                targetGain_ = 0.0f;
            }
        } else if (event.data1 == 120) {  // all sound off: no release tail
            targetGain_ = 0.0f;
            gain_ = 0.0f;
        } else if (event.data1 == 123) {
            // Only the target drops, so unlike controller 120 the note fades out through the
            // smoothing.
            noteHeldBySustain_ = false;
            targetGain_ = 0.0f;
        }
    }
}

// Renders frames `first` up to but not including `end`, writing the same sample to each channel.
// The range must lie inside a buffer that render() has already cleared.
void BuiltinSynth::renderFrames(float* out, std::uint32_t first, std::uint32_t end) {
    // A silent voice writes nothing, which is correct only because the block was zeroed
    // beforehand.
    if (gain_ == 0.0f && targetGain_ == 0.0f) return;
    float peak = 0.0f;
    for (std::uint32_t f = first; f < end; ++f) {
        gain_ += (targetGain_ - gain_) * gainStep_;
        // The smoothing approaches zero without reaching it, so the tail is cut at 1e-5 and the
        // early return above can take effect. From 0.25 at 48000 Hz that takes about 2430 frames,
        // or 51 ms.
        if (targetGain_ == 0.0f && gain_ < 1e-5f) gain_ = 0.0f;
        const float sample = std::sin(phase_) * gain_;
        phase_ += phaseStep_;
        // One subtraction is enough while the step is below a full turn. Note 127 at 48000 Hz
        // steps about 1.64 radians.
        if (phase_ >= kTwoPi) phase_ -= kTwoPi;
        float* frame = out + static_cast<std::size_t>(f) * channels_;
        for (std::uint32_t c = 0; c < channels_; ++c) frame[c] = sample;
        peak = std::fmax(peak, std::fabs(sample));
    }
    if (peak > outPeak_.load(std::memory_order_relaxed)) outPeak_.store(peak, std::memory_order_relaxed);
}

// With 256 frames and an event at offset 100, frames 0 to 99 use the old state, then the event
// applies, then frames 100 to 255 use the new one.
void BuiltinSynth::render(float* out, std::uint32_t frames, const BlockMidiEvent* events, std::uint32_t numEvents) {
    if (out == nullptr || frames == 0) return;
    for (std::size_t i = 0, n = static_cast<std::size_t>(frames) * channels_; i < n; ++i) out[i] = 0.0f;
    std::uint32_t pos = 0;
    for (std::uint32_t i = 0; events != nullptr && i < numEvents; ++i) {
        // An offset past the block is applied after its last frame and is heard from the next
        // block on. An offset earlier than `pos` is applied at `pos`, as finished frames are not
        // rendered again.
        const std::uint32_t at = events[i].sampleOffset < frames ? events[i].sampleOffset : frames;
        if (at > pos) {
            renderFrames(out, pos, at);
            pos = at;
        }
        applyEvent(events[i].event);
    }
    renderFrames(out, pos, frames);
    // A voice in its release tail still counts as active, because its gain is above zero.
    activeVoices_.store(gain_ > 0.0f || targetGain_ > 0.0f ? 1.0f : 0.0f, std::memory_order_relaxed);
}

// Indexes 40 to 63 give an empty record, not null. Null begins at 64.
const PluginParam* BuiltinSynth::parameter(std::uint32_t index) const {
    return index < kParameterCount ? &params_[index] : nullptr;
}

PluginParam* BuiltinSynth::parameter(std::uint32_t index) {
    return index < kParameterCount ? &params_[index] : nullptr;
}

// The order of the names must match the cases in meterValue().
const char* BuiltinSynth::meterName(std::uint32_t index) const {
    static const char* const kNames[] = {"activeVoices", "voiceLimit", "outPeak", "stolen"};
    return index < 4 ? kNames[index] : "";
}

float BuiltinSynth::meterValue(std::uint32_t index) const {
    switch (index) {
        case 0: return activeVoices_.load(std::memory_order_relaxed);
        case 1: return 1.0f;  // one voice in this synthesiser
        case 2: return outPeak_.load(std::memory_order_relaxed);
        // Covers "stolen", which stays at 0, and any index out of range.
        default: return 0.0f;
    }
}

}  // namespace kova::instruments
