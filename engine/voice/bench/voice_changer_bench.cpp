// Cost of the voice changer per 480-frame block at 48 kHz: the pitch shifter at +5 semitones
// on stereo and on ten channels, and at pitch 0 (pass-through). "budget_pct" is the share of
// the block's 10 ms; "allocations" counts heap allocations made while timing (must stay 0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/voice/voice_changer_plugin.h"
#include "tests/support/realtime_probe.h"

namespace {

constexpr std::uint32_t kVoiceBenchFrames = 480;
constexpr std::uint32_t kVoiceBenchRate = 48000;

void runVoiceChanger(benchmark::State& state, float pitch, float backend = 0.0f) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    kova::VoiceChangerPlugin vc;
    vc.parameter(0)->setClamped(backend);
    vc.parameter(1)->setClamped(pitch);
    vc.parameter(3)->setClamped(0.8f);
    vc.prepare(kVoiceBenchFrames, channels, kVoiceBenchRate);
    std::vector<float> in(static_cast<std::size_t>(kVoiceBenchFrames) * channels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97) * 0.01f - 0.48f;
    std::vector<float> out(in.size());
    kova::AudioBlock input{in.data(), kVoiceBenchFrames, channels, kVoiceBenchRate};
    kova::test::RealtimeProbe probe;
    for (auto _ : state) {
        kova::AudioBlock output{out.data(), kVoiceBenchFrames, channels, kVoiceBenchRate};
        vc.process(output, &input, 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const kova::test::RealtimeCounts counts = probe.stop();
    state.counters["allocations"] = static_cast<double>(counts.allocations);
    // seconds / (iterations x 1e-4) = time per block as a percentage of 10 ms.
    state.counters["budget_pct"] =
        benchmark::Counter(1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_VoiceChangerPitchShift(benchmark::State& state) { runVoiceChanger(state, 5.0f); }
void BM_VoiceChangerPassThrough(benchmark::State& state) { runVoiceChanger(state, 0.0f); }

BENCHMARK(BM_VoiceChangerPitchShift)->Arg(2)->Arg(10);
BENCHMARK(BM_VoiceChangerPassThrough)->Arg(2)->Arg(10);

}  // namespace

// The voice-model backend on the render thread: stereo blocks into its ring, converted audio out.
// Without models under the roots its worker passes the voice through; the render side's cost is
// the same either way.
namespace {
void BM_VoiceChangerRvcRenderSide(benchmark::State& state) { runVoiceChanger(state, 0.0f, 1.0f); }
BENCHMARK(BM_VoiceChangerRvcRenderSide)->Arg(2);
}  // namespace
