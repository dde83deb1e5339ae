// MIDI in to audio out through the stand-in world: a note-on queued into a stand-in keyboard
// bound to a MIDI channel (the built-in synthesiser, sent to the monitored bus), until the
// stand-in output device plays the note's first audible frame, on the performance counter's
// clock. The spread of the figures is the jitter: every queued event is stamped before the
// block that renders it, so it lands at the block's start and its timing is quantised to the
// engine's period.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/bench/bench_audio_world.h"
#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "kova/platform/audio/midi_device_host.h"
#include "kova/platform/sync/sync.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace ms = kova::platform::midi_service;

constexpr unsigned kMidiCable = 7;
constexpr float kAudible = 0.001f;

std::int64_t now100ns() {
    p::LARGE_INTEGER count{};
    p::LARGE_INTEGER frequency{};
    p::QueryPerformanceCounter(&count);
    p::QueryPerformanceFrequency(&frequency);
    return static_cast<std::int64_t>(static_cast<long double>(count.QuadPart) * 10000000.0L / frequency.QuadPart);
}

// The device time (100 ns) of the first audible frame played at or after `from`; -1 if none.
std::int64_t firstAudibleAt(std::int64_t from) {
    for (const as::PlayedChunk& chunk : as::playedAudio(bench::kBenchSpeakers)) {
        if (chunk.channels == 0 || chunk.sampleRate == 0) continue;
        for (std::uint32_t f = 0; f < chunk.frames; ++f) {
            if (std::fabs(chunk.samples[f * chunk.channels]) < kAudible) continue;
            const auto at = static_cast<std::int64_t>(chunk.time100ns) +
                            static_cast<std::int64_t>(f) * 10000000 / static_cast<std::int64_t>(chunk.sampleRate);
            if (at >= from) return at;
        }
    }
    return -1;
}

void BM_MidiInToAudioOut(benchmark::State& state) {
    bench::QuietStdout quiet;
    bench::BenchAudioWorld world(true);
    if (!world.ready()) {
        state.SkipWithError("no stand-in world");
        return;
    }
    const std::uint32_t keys = ms::plugDevice({u"Bench Keys", u"\\\\?\\usb#bench-keys"});
    auto engine = std::make_unique<Engine>();
    Engine::Impl& impl = *engine->impl();
    if (!startEngine(&impl) || !engine->createMidiChannel(kMidiCable) ||
        !engine->setChannelMidiDevice(kMidiCable, 0) || !engine->setSend(kMidiCable, "bus-0", 0.0f, false, false)) {
        state.SkipWithError("the engine did not start with a MIDI channel");
        if (engine) stopEngine(&impl);
        return;
    }
    engine->setMonitorBus("bus-0");
    impl.cableMuted[kMidiCable].store(false);
    p::Sleep(500);
    std::vector<double> latencyMs;
    for (auto _ : state) {
        as::clearPlayedAudio(bench::kBenchSpeakers);
        p::Sleep(60);
        // Off the engine's period, so that the notes fall at every phase of it.
        p::Sleep(static_cast<p::DWORD>(latencyMs.size() % 7));
        const std::int64_t sent = now100ns();
        ms::queueMessage(keys, ms::shortMessage(0x90, 69, 110));
        p::Sleep(150);
        ms::queueMessage(keys, ms::shortMessage(0x80, 69, 0));
        const std::int64_t heard = firstAudibleAt(sent);
        p::Sleep(250);  // past the release
        if (heard < 0) {
            state.SkipWithError("the note was not heard");
            break;
        }
        const double latency = static_cast<double>(heard - sent) / 10000.0;
        latencyMs.push_back(latency);
        state.SetIterationTime(latency / 1000.0);
    }
    stopEngine(&impl);
    engine.reset();
    ms::clearDevices();
    if (latencyMs.empty()) return;
    state.counters["p50_ms"] = test::percentile(latencyMs, 0.50);
    state.counters["p99_ms"] = test::percentile(latencyMs, 0.99);
    state.counters["min_ms"] = test::percentile(latencyMs, 0.0);
    state.counters["jitter_p99_p1_ms"] = test::percentile(latencyMs, 0.99) - test::percentile(latencyMs, 0.01);
}
BENCHMARK(BM_MidiInToAudioOut)->Iterations(kova::test::benchIterations(60))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova
