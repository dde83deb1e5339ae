// The real render thread with ten cables playing into the stand-in driver and one stand-in
// output device: how long a graph mutation keeps the audio thread parked, how much CPU the
// render thread spends per 480-frame period (10 ms at 48000 Hz), and how many frames lie
// between a cable's playback write and the device and the cable's recording side; and how
// often the thread wakes and runs the graph per period, beside the paced copy floor and the
// converters the streams need in the same run.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <samplerate.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/bench/bench_audio_world.h"
#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/core/workers/render_thread.h"
#include "engine/driver/shared_fields.h"
#include "engine/effects/limiter.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;

constexpr const char16_t* kSpeakers = bench::kBenchSpeakers;
constexpr double kGraphRate = 48000.0;
constexpr double kPeriodUs = 10000.0;  // 480 frames
constexpr float kClickLevel = 0.5f;
constexpr float kClickThreshold = 0.2f;
constexpr std::uint32_t kClickSpacing = 9600;  // frames between clicks (200 ms)

// The render thread's CPU clock, taken by the thread itself when its loop starts.
std::atomic<bool> gRenderClockKnown{false};
clockid_t gRenderClock{};
std::atomic<long> gRenderThreadId{0};
void noteRenderClock() {
    gRenderThreadId.store(static_cast<long>(::syscall(SYS_gettid)));
    if (pthread_getcpuclockid(pthread_self(), &gRenderClock) == 0) gRenderClockKnown.store(true);
}

// The kernel's count of the times a thread of this process went to sleep and was woken.
std::uint64_t voluntarySwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    }
    return 0;
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double nowSeconds() {
    p::LARGE_INTEGER now{};
    p::LARGE_INTEGER frequency{};
    p::QueryPerformanceCounter(&now);
    p::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

using test::percentile;

// A fresh stand-in world with the driver and one output device, and the engine started in
// it: every cable unmuted, sent to its own bus (recorded on the cable) and at -40 dB to the
// monitored bus 0; with `limiters`, a limiter in every cable's chain.
class RenderRig {
public:
    RenderRig(bool limiters, bool recordPlayed) : world_(recordPlayed) {
        if (!world_.ready()) return;
        engine = std::make_unique<Engine>();
        Engine::Impl& impl = *engine->impl();
        for (std::uint32_t c = 0; c < kCables; ++c) {
            impl.chains[c] = std::make_unique<PluginChain>(c);
            if (limiters) impl.chains[c]->appendPlugin(std::make_unique<LimiterPlugin>(), "");
        }
        renderThreadHooks() = {&noteRenderClock, nullptr};
        if (!startEngine(&impl) || !impl.outputActive.load()) return;
        for (std::uint32_t c = 0; c < kCables; ++c) {
            engine->setSend(c, "bus-" + std::to_string(c), 0.0f, false, false);
            if (c != 0) engine->setSend(c, "bus-0", -40.0f, false, false);
            impl.cableMuted[c].store(false);
        }
        engine->setMonitorBus("bus-0");
        ready_ = true;
    }
    ~RenderRig() {
        if (engine) stopEngine(engine->impl());
        renderThreadHooks() = {};
        gRenderClockKnown.store(false);
        engine.reset();
    }
    RenderRig(const RenderRig&) = delete;
    RenderRig& operator=(const RenderRig&) = delete;

    bool ready() const { return ready_; }
    bool command(const std::string& line) { return world_.command(line); }
    // Every cable plays a tone of its own; with `recording`, every recording side records.
    // With `manual`, the writers wait for writeAll.
    bool playAll(bool recording, bool manual = false) {
        for (std::uint32_t c = 0; c < kCables; ++c) {
            if (recording && !command("capture-start " + std::to_string(c))) return false;
            if (!command("render-start " + std::to_string(c) + " source=tone:" + std::to_string(200 + 90 * c) +
                         (manual ? " manual=1" : ""))) {
                return false;
            }
        }
        return true;
    }
    // One 480-frame block into every cable, back to back.
    void writeAll() {
        for (std::uint32_t c = 0; c < kCables; ++c) command("render-write " + std::to_string(c) + " frames=480");
    }
    const CableMapping& mapping(std::uint32_t cable) { return engine->impl()->driver->mapping(cable); }
    const std::string& root() const { return world_.root(); }

    std::unique_ptr<Engine> engine;

private:
    bench::BenchAudioWorld world_;
    bool ready_ = false;
};

// (a) How long the render thread stays parked for one graph mutation (a full rebuild of the
// graph with its ten cables, their capture feeds and the monitor path), seen from the
// thread's own phase word: from the park's first acknowledgement to the first pass after it.
void BM_ParkedTimePerMutationTenCables(benchmark::State& state) {
    bench::QuietStdout quiet;
    RenderRig rig(false, false);
    if (!rig.ready() || !rig.playAll(true)) {
        state.SkipWithError("the engine did not start");
        return;
    }
    p::Sleep(500);
    Engine::Impl& impl = *rig.engine->impl();
    std::vector<double> parkedUs;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread mutation([&] {
            rig.engine->republishGraph();
            done.store(true);
        });
        while (impl.renderPhase.load() != 2 && !done.load()) {
        }
        const double start = nowSeconds();
        while (impl.renderPhase.load() == 2) {
        }
        const double end = nowSeconds();
        mutation.join();
        const double us = (end - start) * 1e6;
        parkedUs.push_back(us);
        state.SetIterationTime(us * 1e-6);
        p::Sleep(30);  // the cables play on between mutations
    }
    state.counters["p50_us"] = percentile(parkedUs, 0.50);
    state.counters["p99_us"] = percentile(parkedUs, 0.99);
    state.counters["max_us"] = percentile(parkedUs, 1.0);
    state.counters["p99_periods"] = percentile(parkedUs, 0.99) / kPeriodUs;
}
BENCHMARK(BM_ParkedTimePerMutationTenCables)->Iterations(kova::test::benchIterations(200))->UseManualTime()->Unit(benchmark::kMicrosecond);

// (b) The render thread's CPU time per 480-frame period while ten cables play at 48000 Hz,
// each recorded on its own cable; "periodFraction" is that time over the period's 10 ms, that
// is the share of one core. Arguments: limiters in the chains; recording sides active;
// aligned writers (every 10 ms the bench writes one 480-frame block into all ten cables, so
// that each period holds 480 frames) or free-running ones (each writer delivers its blocks
// on its own 10 ms phase, and the periods follow the smallest backlog, in smaller chunks).
void BM_RenderCpuPerPeriodTenCables(benchmark::State& state) {
    bench::QuietStdout quiet;
    const bool aligned = state.range(2) != 0;
    RenderRig rig(state.range(0) != 0, false);
    if (!rig.ready() || !rig.playAll(state.range(1) != 0, aligned)) {
        state.SkipWithError("the engine did not start");
        return;
    }
    auto next = std::chrono::steady_clock::now();
    const auto playFor = [&](std::uint32_t periods) {
        if (!aligned) {
            p::Sleep(periods * 10);
            return;
        }
        for (std::uint32_t i = 0; i < periods; ++i) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            rig.writeAll();
        }
    };
    playFor(100);  // past the start-up cushions and cuts
    if (!gRenderClockKnown.load()) {
        state.SkipWithError("no render thread clock");
        return;
    }
    double cpu = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds(gRenderClock);
        const double wall0 = nowSeconds();
        playFor(100);
        cpu += cpuSeconds(gRenderClock) - cpu0;
        wall += nowSeconds() - wall0;
    }
    const double periods = wall * 1e6 / kPeriodUs;
    state.counters["cpu_us_per_period"] = periods > 0.0 ? cpu * 1e6 / periods : 0.0;
    state.counters["periodFraction"] = wall > 0.0 ? cpu / wall : 0.0;
    state.counters["graph_dspLoad"] = renderStatsOf(rig.engine->impl()).dspLoad.load();
}
BENCHMARK(BM_RenderCpuPerPeriodTenCables)
    ->ArgNames({"limiters", "recording", "aligned"})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Iterations(kova::test::benchIterations(5))
    ->Unit(benchmark::kMillisecond);

// One click train: silence, then single-frame clicks every kClickSpacing frames.
std::string writeClicks(const std::string& folder, std::uint32_t clicks, std::vector<std::int64_t>& clickFrames) {
    sim::WavAudio wav;
    wav.sampleRate = 48000;
    wav.channels = 2;
    wav.samples.assign(static_cast<std::size_t>(kClickSpacing) * (clicks + 2) * 2, 0.0f);
    for (std::uint32_t k = 1; k <= clicks; ++k) {
        const std::size_t frame = static_cast<std::size_t>(k) * kClickSpacing;
        wav.samples[2 * frame] = wav.samples[2 * frame + 1] = kClickLevel;
        clickFrames.push_back(static_cast<std::int64_t>(frame));
    }
    const std::string path = folder + "/clicks.wav";
    std::string error;
    return sim::writeWavFile(path, wav, true, error) ? path : std::string();
}

// (c) Frames from the moment the driver writes a click into cable 0's playback ring to the
// moment the device plays it, and to the moment cable 0's recording application reads it
// (float stereo at 48000 Hz). The other nine cables play tones meanwhile.
void BM_EndToEndLatencyFrames(benchmark::State& state) {
    bench::QuietStdout quiet;
    RenderRig rig(false, true);
    if (!rig.ready()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    constexpr std::uint32_t kClicks = 20;
    std::vector<std::int64_t> clickFrames;
    const std::string clicks = writeClicks(rig.root(), kClicks, clickFrames);
    std::vector<double> deviceFrames;
    std::vector<double> recordingFrames;
    for (auto _ : state) {
        as::clearPlayedAudio(kSpeakers);
        for (std::uint32_t c = 1; c < kCables; ++c) {
            rig.command("render-start " + std::to_string(c) + " source=tone:" + std::to_string(200 + 90 * c));
        }
        rig.command("capture-start 0");
        p::Sleep(300);
        const CableMapping& cable = rig.mapping(0);
        CableSharedHeader* h = cable.header;
        if (clicks.empty() || h == nullptr || !rig.command("render-start 0 source=wav:" + clicks)) {
            state.SkipWithError("no click stream");
            return;
        }
        // Watch the playback writer and the recording ring until every click was read.
        std::vector<double> written;
        std::vector<double> received;
        std::int64_t scanned = -1;
        std::int64_t hold = 0;
        std::vector<std::int64_t> pending;  // capture ring byte positions of clicks not yet read
        const double deadline = nowSeconds() + 2.0 + kClicks * kClickSpacing / kGraphRate;
        while (nowSeconds() < deadline && received.size() < kClicks) {
            const double now = nowSeconds();
            const std::int64_t w = SharedFields::load(h->renderWritePos);
            while (written.size() < clickFrames.size() && w >= (clickFrames[written.size()] + 1) * 8) {
                written.push_back(now);
            }
            const std::int64_t cw = SharedFields::load(h->captureWritePos);
            const std::uint32_t size = SharedFields::load(h->captureRingSize);
            if (scanned < 0) scanned = cw;
            for (; scanned + 8 <= cw; scanned += 8) {
                float left = 0.0f;
                const std::uint8_t* at = cable.captureRing + static_cast<std::uint64_t>(scanned) % size;
                std::memcpy(&left, at, sizeof left);
                if (hold > 0) {
                    --hold;
                } else if (std::fabs(left) > kClickThreshold) {
                    pending.push_back(scanned);
                    hold = kClickSpacing / 2;
                }
            }
            const std::int64_t cr = SharedFields::load(h->captureReadPos);
            while (!pending.empty() && cr > pending.front()) {
                received.push_back(now);
                pending.erase(pending.begin());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        rig.command("capture-stop 0");
        for (std::uint32_t c = 0; c < kCables; ++c) rig.command("render-stop " + std::to_string(c));
        // The device's clicks, timed by the device tick that played them.
        std::vector<double> played;
        p::LARGE_INTEGER frequency{};
        p::QueryPerformanceFrequency(&frequency);
        std::uint32_t deviceHold = 0;
        for (const as::PlayedChunk& chunk : as::playedAudio(kSpeakers)) {
            if (chunk.channels == 0 || chunk.sampleRate == 0) continue;
            const double start = static_cast<double>(chunk.time100ns) / static_cast<double>(frequency.QuadPart);
            for (std::uint32_t f = 0; f < chunk.frames; ++f) {
                if (deviceHold > 0) {
                    --deviceHold;
                } else if (std::fabs(chunk.samples[static_cast<std::size_t>(f) * chunk.channels]) > kClickThreshold) {
                    played.push_back(start + f / static_cast<double>(chunk.sampleRate));
                    deviceHold = kClickSpacing / 2;
                }
            }
        }
        // Each written click against the first one heard after it, within half the spacing
        // (the first clicks meet the start-up cushions and cuts and are left out).
        const double window = kClickSpacing / 2 / kGraphRate;
        const auto firstAfter = [window](const std::vector<double>& times, double from) {
            for (double t : times) {
                if (t >= from && t < from + window) return t - from;
            }
            return -1.0;
        };
        for (std::size_t k = 3; k < written.size(); ++k) {
            const double device = firstAfter(played, written[k]);
            const double recording = firstAfter(received, written[k]);
            if (device >= 0.0) deviceFrames.push_back(device * kGraphRate);
            if (recording >= 0.0) recordingFrames.push_back(recording * kGraphRate);
        }
        state.SetIterationTime(1.0);
    }
    if (deviceFrames.empty() || recordingFrames.empty()) {
        state.SkipWithError("clicks were not found");
        return;
    }
    state.counters["device_min_frames"] = percentile(deviceFrames, 0.0);
    state.counters["device_p50_frames"] = percentile(deviceFrames, 0.5);
    state.counters["device_max_frames"] = percentile(deviceFrames, 1.0);
    state.counters["recording_min_frames"] = percentile(recordingFrames, 0.0);
    state.counters["recording_p50_frames"] = percentile(recordingFrames, 0.5);
    state.counters["recording_max_frames"] = percentile(recordingFrames, 1.0);
}
// A thread woken by its own clock every 10 ms that runs one period's work each time, and the
// CPU it spent. `makeWork` runs on the thread and gives the work of one period.
class PacedThread {
public:
    using Work = std::function<void(std::uint64_t period)>;
    explicit PacedThread(std::function<Work()> makeWork) : thread_([this, make = std::move(makeWork)] { run(make); }) {}
    ~PacedThread() {
        stop_.store(true);
        thread_.join();
    }
    PacedThread(const PacedThread&) = delete;
    PacedThread& operator=(const PacedThread&) = delete;
    double cpuSeconds() const { return known_.load() ? kova::cpuSeconds(clock_) : 0.0; }

private:
    void run(const std::function<Work()>& makeWork) {
        if (pthread_getcpuclockid(pthread_self(), &clock_) == 0) known_.store(true);
        const Work work = makeWork();
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (std::uint64_t period = 0; !stop_.load(std::memory_order_relaxed); ++period) {
            next.tv_nsec += 10'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            work(period);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> known_{false};
    clockid_t clock_{};
    std::thread thread_;
};

// The floor for the same streams: each period, ten cables' 480 stereo 16-bit frames converted
// to float, mixed onto a bus and every cable's float frames written back out, as the least any
// engine does for them.
PacedThread::Work copyFloorWork() {
    constexpr std::size_t kSamples = 480 * 2;
    struct Buffers {
        std::vector<std::int16_t> rings = std::vector<std::int16_t>(kCables * kSamples);
        std::vector<float> converted = std::vector<float>(kCables * kSamples);
        std::vector<float> bus = std::vector<float>(kSamples);
        std::vector<float> recorded = std::vector<float>(kCables * kSamples);
    };
    auto b = std::make_shared<Buffers>();
    for (std::size_t i = 0; i < b->rings.size(); ++i) b->rings[i] = static_cast<std::int16_t>((i * 37) % 20000 - 10000);
    return [b](std::uint64_t) {
        std::fill(b->bus.begin(), b->bus.end(), 0.0f);
        for (std::uint32_t c = 0; c < kCables; ++c) {
            const std::int16_t* in = b->rings.data() + c * kSamples;
            float* out = b->converted.data() + c * kSamples;
            for (std::size_t i = 0; i < kSamples; ++i) out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
            for (std::size_t i = 0; i < kSamples; ++i) b->bus[i] += out[i] * 0.01f;
            std::memcpy(b->recorded.data() + c * kSamples, out, kSamples * sizeof(float));
        }
        benchmark::DoNotOptimize(b->bus.data());
        benchmark::DoNotOptimize(b->recorded.data());
    };
}

// The conversions the streams need whatever else an engine does, called straight into
// libsamplerate and paced like the floor, on 480 stereo frames a period: the monitor sink's
// medium sinc converter from the graph rate to the device rate, its ratio moved slightly as the
// drift servo moves it, and with recording sides active, one fastest sinc converter per cable
// from the graph rate to that recording side's rate, each steered by a small correction of its
// own. What the engine spends beyond floor and conversions is its own.
struct ConverterRates {
    std::uint32_t device = 48000;
    std::vector<std::uint32_t> recording;  // one per recorded cable
};

PacedThread::Work converterWork(const ConverterRates& rates) {
    constexpr std::uint32_t kFrames = 480;
    using State = std::unique_ptr<SRC_STATE, SRC_STATE* (*)(SRC_STATE*)>;
    struct Converter {
        State state{nullptr, src_delete};
        double ratio = 1.0;
        std::vector<float> out;
    };
    struct Converters {
        std::vector<float> tone = std::vector<float>(kFrames * 2);
        Converter monitor;
        std::vector<Converter> feeds;
    };
    auto k = std::make_shared<Converters>();
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        k->tone[2 * f] = k->tone[2 * f + 1] = static_cast<float>(0.3 * std::sin(static_cast<double>(f) * 0.0377));
    }
    const auto make = [](Converter& c, int type, std::uint32_t rate) {
        int error = 0;
        c.state.reset(src_new(type, 2, &error));
        c.ratio = static_cast<double>(rate) / kGraphRate;
        c.out.resize((static_cast<std::size_t>(kFrames * c.ratio * 1.01) + 64) * 2);
    };
    make(k->monitor, SRC_SINC_MEDIUM_QUALITY, rates.device);
    k->feeds.resize(rates.recording.size());
    for (std::size_t c = 0; c < rates.recording.size(); ++c) make(k->feeds[c], SRC_SINC_FASTEST, rates.recording[c]);
    return [k](std::uint64_t period) {
        const auto convert = [&](Converter& c, double correction) {
            if (c.state == nullptr) return;
            SRC_DATA data{};
            data.data_in = k->tone.data();
            data.input_frames = kFrames;
            data.data_out = c.out.data();
            data.output_frames = static_cast<long>(c.out.size() / 2);
            data.src_ratio = c.ratio * (1.0 + correction);
            src_process(c.state.get(), &data);
            benchmark::DoNotOptimize(c.out.data());
        };
        const double t = static_cast<double>(period) * 0.01;
        convert(k->monitor, 0.0005 * std::sin(t));
        for (std::size_t c = 0; c < k->feeds.size(); ++c) convert(k->feeds[c], 0.001 * std::sin(t + static_cast<double>(c)));
    };
}

// (d) Ten cables of plain tones, each writer on its own 10 ms phase (no effects): per
// 480-frame period, the render thread's passes, the times it slept and was woken, the graph
// runs (periods with frames) and its CPU, against the paced copy floor and against the floor
// with the conversions the engine cannot skip, both in the same run. Argument: recording sides
// active.
void BM_RenderWakesPerPeriodTenCables(benchmark::State& state) {
    bench::QuietStdout quiet;
    RenderRig rig(false, false);
    if (!rig.ready() || !rig.playAll(state.range(0) != 0)) {
        state.SkipWithError("the engine did not start");
        return;
    }
    p::Sleep(1000);  // past the start-up cushions and cuts
    if (!gRenderClockKnown.load()) {
        state.SkipWithError("no render thread clock");
        return;
    }
    PacedThread floor(copyFloorWork);
    // The rates the engine converts at: the monitor device's, and every recorded cable's.
    ConverterRates rates;
    Engine::Impl& impl = *rig.engine->impl();
    if (impl.outputSampleRate.load() != 0) rates.device = impl.outputSampleRate.load();
    for (std::uint32_t c = 0; state.range(0) != 0 && c < kCables; ++c) {
        const CableSharedHeader* header = rig.mapping(c).header;
        const std::uint32_t rate = header != nullptr ? effectiveCaptureFormat(header).sampleRate : 0;
        rates.recording.push_back(rate != 0 ? rate : 48000);
    }
    PacedThread converters([rates] { return converterWork(rates); });
    p::Sleep(100);
    RenderStatsWords& stats = renderStatsOf(&impl);
    const long tid = gRenderThreadId.load();
    double cpu = 0.0, floorCpu = 0.0, converterCpu = 0.0, wall = 0.0;
    std::uint64_t passes = 0, runs = 0, wakes = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds(gRenderClock);
        const double floor0 = floor.cpuSeconds();
        const double converters0 = converters.cpuSeconds();
        const double wall0 = nowSeconds();
        const std::uint64_t passes0 = stats.renderPasses.load();
        const std::uint64_t runs0 = stats.graphRuns.load();
        const std::uint64_t wakes0 = voluntarySwitches(tid);
        p::Sleep(2000);
        cpu += cpuSeconds(gRenderClock) - cpu0;
        floorCpu += floor.cpuSeconds() - floor0;
        converterCpu += converters.cpuSeconds() - converters0;
        wall += nowSeconds() - wall0;
        passes += stats.renderPasses.load() - passes0;
        runs += stats.graphRuns.load() - runs0;
        wakes += voluntarySwitches(tid) - wakes0;
    }
    const double periods = wall * 1e6 / kPeriodUs;
    if (periods <= 0.0) return;
    state.counters["passes_per_period"] = static_cast<double>(passes) / periods;
    state.counters["wakes_per_period"] = static_cast<double>(wakes) / periods;
    state.counters["graph_runs_per_period"] = static_cast<double>(runs) / periods;
    state.counters["engine_core_pct"] = cpu / wall * 100.0;
    state.counters["floor_core_pct"] = floorCpu / wall * 100.0;
    state.counters["engine_over_floor"] = floorCpu > 0.0 ? cpu / floorCpu : 0.0;
    state.counters["converters_core_pct"] = converterCpu / wall * 100.0;
    state.counters["engine_over_floor_and_converters"] =
        floorCpu + converterCpu > 0.0 ? cpu / (floorCpu + converterCpu) : 0.0;
    state.counters["engine_own_over_floor"] = floorCpu > 0.0 ? (cpu - converterCpu) / floorCpu : 0.0;
    // What the engine spends per period beyond that anchor.
    state.counters["beyond_anchor_us_per_period"] = (cpu - floorCpu - converterCpu) * 1e6 / periods;
}
BENCHMARK(BM_RenderWakesPerPeriodTenCables)
    ->ArgName("recording")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kova::test::benchIterations(3))
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_EndToEndLatencyFrames)->Iterations(kova::test::benchIterations(3))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova
