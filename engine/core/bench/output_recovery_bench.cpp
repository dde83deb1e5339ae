// The output device's side of the audio gaps, on the started engine with one cable playing a
// tone to the monitored bus, the engine's background threads on a clock ten times faster
// than real time (as the end-to-end recovery tests run them):
// - from an unplugged output device's return to the first sound on the reopened stream;
// - the silence while a latency change reopens the stream under a park.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bench/bench_audio_world.h"
#include "engine/core/bench/bench_park_watch.h"
#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/engine.h"
#include "engine/process/engine_clock.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kClockScale = 10;
constexpr float kSoundLevel = 1e-3f;

using test::percentile;

double counterSeconds(std::int64_t counter) {
    p::LARGE_INTEGER frequency{};
    p::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter) / static_cast<double>(frequency.QuadPart);
}

std::int64_t counterNow() {
    p::LARGE_INTEGER now{};
    p::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Device times (s) of every frame the speakers played with sound in it, in order.
std::vector<double> soundFrameTimes() {
    std::vector<double> times;
    for (const as::PlayedChunk& chunk : as::playedAudio(bench::kBenchSpeakers)) {
        if (chunk.channels == 0 || chunk.sampleRate == 0) continue;
        const double start = counterSeconds(static_cast<std::int64_t>(chunk.time100ns));
        for (std::uint32_t f = 0; f < chunk.frames; ++f) {
            const float* frame = chunk.samples.data() + static_cast<std::size_t>(f) * chunk.channels;
            if (std::fabs(frame[0]) > kSoundLevel || std::fabs(frame[chunk.channels - 1]) > kSoundLevel) {
                times.push_back(start + static_cast<double>(f) / chunk.sampleRate);
            }
        }
    }
    return times;
}

template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const Clock::time_point end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        p::Sleep(1);
    }
    return true;
}

// The started engine with cable 0 playing into the monitored bus, on the scaled clock.
class PlayingEngine {
public:
    PlayingEngine() : world_(true) {
        setEngineClockForTesting(&clock_);
        if (!world_.ready()) return;
        engine = std::make_unique<Engine>();
        if (!startEngine(engine->impl())) return;
        engine->setMonitorBus("bus-0");
        if (!engine->setSend(0, "bus-0", 0.0f, false, false)) return;
        engine->impl()->cableMuted[0].store(false);
        if (!world_.command("render-start 0 source=tone:440")) return;
        ready_ = waitFor([] { return !soundFrameTimes().empty(); });
    }
    ~PlayingEngine() {
        if (engine) stopEngine(engine->impl());
        engine.reset();
        setEngineClockForTesting(nullptr);
    }
    PlayingEngine(const PlayingEngine&) = delete;
    PlayingEngine& operator=(const PlayingEngine&) = delete;

    bool ready() const { return ready_; }
    Engine::Impl& impl() { return *engine->impl(); }

    std::unique_ptr<Engine> engine;

private:
    ScaledEngineClock clock_{kClockScale};
    bench::BenchAudioWorld world_;
    bool ready_ = false;
};

// Each iteration unplugs the speakers, leaves them out for 5 s of engine time, and plugs them
// back. Reported: the wall time from the return to the first sound, split into the wait for
// the reopened stream (also in engine time) and the stream's first sound after it.
void BM_OutputDeviceReturnToSound(benchmark::State& state) {
    bench::QuietStdout quiet;
    PlayingEngine rig;
    if (!rig.ready()) {
        state.SkipWithError("the engine did not play");
        return;
    }
    Engine::Impl& impl = rig.impl();
    std::vector<double> toSoundMs;
    std::vector<double> toStreamMs;
    std::vector<double> streamToSoundMs;
    for (auto _ : state) {
        if (!as::setDeviceState(bench::kBenchSpeakers, p::DEVICE_STATE_UNPLUGGED) ||
            !waitFor([&] { return !impl.outputActive.load(); })) {
            state.SkipWithError("the lost device was not closed");
            break;
        }
        p::Sleep(5000 / kClockScale);
        as::clearPlayedAudio(bench::kBenchSpeakers);
        const std::int64_t returned = counterNow();
        if (!as::setDeviceState(bench::kBenchSpeakers, p::DEVICE_STATE_ACTIVE)) {
            state.SkipWithError("the device could not return");
            break;
        }
        const bool reopened = waitFor([&] { return impl.outputActive.load(); });
        const std::int64_t streamOpen = counterNow();
        std::vector<double> sound;
        const bool heard = reopened && waitFor([&] {
                               sound = soundFrameTimes();
                               return !sound.empty();
                           });
        if (!heard) {
            state.SkipWithError("no sound after the device returned");
            break;
        }
        const double toSound = (sound.front() - counterSeconds(returned)) * 1000.0;
        const double toStream = (counterSeconds(streamOpen) - counterSeconds(returned)) * 1000.0;
        state.SetIterationTime(toSound / 1000.0);
        toSoundMs.push_back(toSound);
        toStreamMs.push_back(toStream);
        streamToSoundMs.push_back(toSound - toStream);
    }
    state.counters["return_to_sound_p50_ms"] = percentile(toSoundMs, 0.5);
    state.counters["return_to_sound_max_ms"] = percentile(toSoundMs, 1.0);
    state.counters["return_to_stream_p50_ms"] = percentile(toStreamMs, 0.5);
    state.counters["return_to_stream_p50_engine_ms"] = percentile(toStreamMs, 0.5) * kClockScale;
    state.counters["stream_to_sound_p50_ms"] = percentile(streamToSoundMs, 0.5);
    state.counters["clock_scale"] = kClockScale;
}
BENCHMARK(BM_OutputDeviceReturnToSound)->Iterations(kova::test::benchIterations(8))->UseManualTime()->Unit(benchmark::kMillisecond);

// Each iteration switches the latency target between 20 and 40 ms (a reopen of the monitor
// stream under a park). Reported: the longest silence the speakers played around the change,
// the park and the whole command.
void BM_LatencyChangeSilence(benchmark::State& state) {
    bench::QuietStdout quiet;
    PlayingEngine rig;
    if (!rig.ready()) {
        state.SkipWithError("the engine did not play");
        return;
    }
    std::vector<double> silenceMs;
    std::vector<double> silenceTo20Ms;
    std::vector<double> silenceTo40Ms;
    std::vector<double> parkMs;
    std::vector<double> commandMs;
    std::uint32_t target = 20;
    for (auto _ : state) {
        as::clearPlayedAudio(bench::kBenchSpeakers);
        p::Sleep(200);
        bench::ParkWatch watch(rig.impl());
        watch.arm();
        const Clock::time_point start = Clock::now();
        std::string error;
        const bool stored = rig.engine->setAudioLatency(target, false, &error);
        const double command = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const bench::ParkFigures park = watch.finish();
        std::vector<double>& byTarget = target == 20 ? silenceTo20Ms : silenceTo40Ms;
        target = target == 20 ? 40 : 20;
        p::Sleep(300);
        const std::vector<double> sound = soundFrameTimes();
        if (!stored || sound.size() < 2) {
            state.SkipWithError(("the latency change failed: " + error).c_str());
            break;
        }
        double longest = 0.0;
        for (std::size_t i = 1; i < sound.size(); ++i) longest = std::max(longest, sound[i] - sound[i - 1]);
        state.SetIterationTime(longest);
        silenceMs.push_back(longest * 1000.0);
        byTarget.push_back(longest * 1000.0);
        parkMs.push_back(park.longestParkUs() / 1000.0);
        commandMs.push_back(command);
    }
    state.counters["silence_p50_ms"] = percentile(silenceMs, 0.5);
    state.counters["silence_max_ms"] = percentile(silenceMs, 1.0);
    state.counters["silence_to_20ms_target_p50_ms"] = percentile(silenceTo20Ms, 0.5);
    state.counters["silence_to_40ms_target_p50_ms"] = percentile(silenceTo40Ms, 0.5);
    state.counters["park_p50_ms"] = percentile(parkMs, 0.5);
    state.counters["park_max_ms"] = percentile(parkMs, 1.0);
    state.counters["command_p50_ms"] = percentile(commandMs, 0.5);
}
BENCHMARK(BM_LatencyChangeSilence)->Iterations(kova::test::benchIterations(10))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova
