// Helpers shared by the built-in synthesiser's tests.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/hosting/instruments/builtin_synth.h"

namespace kova::instruments::synth_test {

// The status byte goes in raw, with the message kind in the high four bits and the channel in the
// low four. The offset counts frames from the start of the block it is rendered with.
inline BlockMidiEvent midiAt(std::uint32_t offset, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    BlockMidiEvent e;
    e.sampleOffset = offset;
    e.event.status = status;
    e.event.data1 = data1;
    e.event.data2 = data2;
    return e;
}

// Returns the synth's own parameter, so writing through the reference changes the synth. An
// unknown id records a test failure and yields a shared dummy, which lets the caller run on
// without a null pointer.
inline PluginParam& paramById(BuiltinSynth& synth, const char* id) {
    for (std::uint32_t i = 0; i < synth.numParameters(); ++i) {
        if (std::strcmp(synth.parameter(i)->id, id) == 0) return *synth.parameter(i);
    }
    static PluginParam none;
    ADD_FAILURE() << "no parameter " << id;
    return none;
}

inline void setParam(BuiltinSynth& synth, const char* id, float value) { paramById(synth, id).setClamped(value); }

// Renders `frames` frames as one call with the given events; returns the interleaved block.
inline std::vector<float> renderBlock(BuiltinSynth& synth, std::uint32_t frames,
                                      const std::vector<BlockMidiEvent>& events = {}) {
    // Prefilled with 7 so that frames render() skips, or only adds to, stand out instead of
    // passing for silence.
    std::vector<float> out(static_cast<std::size_t>(frames) * synth.channels(), 7.0f);
    synth.render(out.data(), frames, events.data(), static_cast<std::uint32_t>(events.size()));
    return out;
}

// Renders in blocks of `block` frames until `frames` are done; returns them all.
inline std::vector<float> renderFor(BuiltinSynth& synth, std::uint32_t frames, std::uint32_t block = 480) {
    std::vector<float> all;
    for (std::uint32_t done = 0; done < frames;) {
        // The last block may be shorter: 1000 frames in blocks of 480 come out as 480, 480 and 40.
        // `block` must be above zero, or the loop would not advance.
        const std::uint32_t n = std::min(block, frames - done);
        const std::vector<float> out = renderBlock(synth, n);
        all.insert(all.end(), out.begin(), out.end());
        done += n;
    }
    return all;
}

// Sends the event by rendering a single frame, so the synth moves on by one frame and that frame's
// sound is dropped. Channel must be 0 to 15: channel 3 gives status 0x93, while a larger number
// would spill into the message kind.
inline void noteOnNow(BuiltinSynth& synth, std::uint8_t note, std::uint8_t velocity = 100, std::uint8_t channel = 0) {
    renderBlock(synth, 1, {midiAt(0, static_cast<std::uint8_t>(0x90 | channel), note, velocity)});
}

inline void noteOffNow(BuiltinSynth& synth, std::uint8_t note, std::uint8_t channel = 0) {
    renderBlock(synth, 1, {midiAt(0, static_cast<std::uint8_t>(0x80 | channel), note, 0)});
}

inline void controllerNow(BuiltinSynth& synth, std::uint8_t controller, std::uint8_t value, std::uint8_t channel = 0) {
    renderBlock(synth, 1, {midiAt(0, static_cast<std::uint8_t>(0xB0 | channel), controller, value)});
}

// Gives the lowest index if several active voices hold the note, on whatever channel, and -1 if
// none does.
inline int voiceOf(const BuiltinSynth& synth, std::uint8_t note) {
    for (std::uint32_t i = 0; i < BuiltinSynth::kVoiceCount; ++i) {
        const SynthVoice& v = synth.voice(i);
        if (v.active && v.note == note) return static_cast<int>(i);
    }
    return -1;
}

inline std::uint32_t activeCount(const BuiltinSynth& synth) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < BuiltinSynth::kVoiceCount; ++i) n += synth.voice(i).active ? 1u : 0u;
    return n;
}

}  // namespace kova::instruments::synth_test
