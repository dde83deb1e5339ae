// Cost of the built-in synthesiser per 480-frame stereo block at 48 kHz (a 10 ms budget): the
// worst cases the voice limit allows in three shapes (voices x unison), one "Init" voice and
// silence; and one push and pop of the MIDI event ring. "budget_pct" is the share of the 10 ms;
// "allocations" counts heap allocations made while timing (must stay 0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/hosting/instruments/builtin_synth.h"
#include "engine/hosting/instruments/midi_event_ring.h"
#include "tests/support/realtime_probe.h"

namespace {

using kova::instruments::BuiltinSynth;

constexpr std::uint32_t kSynthBenchFrames = 480;

void setSynthParam(BuiltinSynth& synth, std::uint32_t index, float value) { synth.parameter(index)->setClamped(value); }

// Both oscillators saw, sub and noise on, drive, LP 24 and all eight slots modulating.
void makeWorstCase(BuiltinSynth& synth, std::uint32_t unison) {
    using namespace kova::instruments;
    setSynthParam(synth, kOsc1Wave, 2);
    setSynthParam(synth, kOsc2Wave, 2);
    setSynthParam(synth, kOscMix, 50);
    setSynthParam(synth, kSubLevel, 60);
    setSynthParam(synth, kNoiseLevel, 20);
    setSynthParam(synth, kDrive, 50);
    setSynthParam(synth, kFilterType, 1);
    setSynthParam(synth, kCutoff, 3000);
    setSynthParam(synth, kResonance, 0.5f);
    setSynthParam(synth, kUnison, static_cast<float>(unison));
    setSynthParam(synth, kPolyphony, 32);
    const float sources[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float targets[8] = {1, 2, 3, 4, 5, 6, 8, 9};
    for (std::uint32_t k = 0; k < 8; ++k) {
        setSynthParam(synth, kMod1Src + 3 * k, sources[k]);
        setSynthParam(synth, kMod1Src + 3 * k + 1, targets[k]);
        setSynthParam(synth, kMod1Src + 3 * k + 2, 10);
    }
}

void runSynth(benchmark::State& state, BuiltinSynth& synth, std::uint32_t voices) {
    synth.prepare(48000, 2, kSynthBenchFrames);
    std::vector<float> out(kSynthBenchFrames * 2);
    std::vector<kova::BlockMidiEvent> notes(voices);
    for (std::uint32_t v = 0; v < voices; ++v) {
        notes[v].event.status = 0x90;
        notes[v].event.data1 = static_cast<std::uint8_t>(36 + v * 2);
        notes[v].event.data2 = 100;
    }
    synth.render(out.data(), kSynthBenchFrames, notes.data(), voices);
    for (int block = 0; block < 100; ++block) synth.render(out.data(), kSynthBenchFrames, nullptr, 0);  // into sustain
    if (synth.meterValue(0) != static_cast<float>(voices)) state.SkipWithError("voices did not all start");
    kova::test::RealtimeProbe probe;
    for (auto _ : state) {
        synth.render(out.data(), kSynthBenchFrames, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = static_cast<double>(probe.stop().allocations);
    state.counters["voices"] = synth.meterValue(0);
    state.counters["budget_pct"] =
        benchmark::Counter(1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SynthWorstCase(benchmark::State& state) {
    BuiltinSynth synth;
    makeWorstCase(synth, static_cast<std::uint32_t>(state.range(1)));
    runSynth(state, synth, static_cast<std::uint32_t>(state.range(0)));
}
BENCHMARK(BM_SynthWorstCase)->Args({32, 1})->Args({16, 4})->Args({9, 7})->Unit(benchmark::kMicrosecond);

void BM_SynthInitVoice(benchmark::State& state) {
    BuiltinSynth synth;
    runSynth(state, synth, 1);
}
BENCHMARK(BM_SynthInitVoice)->Unit(benchmark::kMicrosecond);

void BM_SynthSilence(benchmark::State& state) {
    BuiltinSynth synth;
    runSynth(state, synth, 0);
}
BENCHMARK(BM_SynthSilence)->Unit(benchmark::kMicrosecond);

void BM_MidiRingPushPop(benchmark::State& state) {
    kova::MidiEventRing ring;
    kova::MidiEvent event;
    event.status = 0x90;
    event.data1 = 60;
    event.data2 = 100;
    kova::MidiEvent out;
    for (auto _ : state) {
        ring.push(event);
        ring.pop(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_MidiRingPushPop);

}  // namespace
