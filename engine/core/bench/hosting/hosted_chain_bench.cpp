// What hosting costs inside the running engine: ten cables, each with three real zam effects
// (Debian's zam-plugins, as CLAP modules or VST3 bundles) in its chain, against the same
// modules called directly, in one run. Every 10 ms the bench writes one 480-frame block into
// every cable, so each period runs each effect once on 480 frames. Each round measures
//   plain_us   render thread CPU per period with the effects out of the graph (disabled),
//              while a thread paced like the render thread calls thirty other instances of
//              the same modules through their own process call (CLAP process, the VST3
//              SDK's IAudioProcessor::process) on planar buffers: direct_us per period;
//   hosted_us  render thread CPU per period with the thirty effects in the graph;
// and host_us_per_plugin = (hosted_us - plain_us - direct_us) / 30, what the engine and its
// hosting layers (JUCE's included) add per effect per block. Medians of fifteen rounds.
// The modules are the three lightest of the set (mono effects on stereo cables), so the
// host's share stands out of the modules' own cost; KOVA_ZAM="ZamCompX2,ZamEQ2,ZamGateX2"
// names others.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <xmmintrin.h>
#include <time.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "engine/hosting/clap/hosted_clap_plugin.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/vst3/hosted_vst3_plugin.h"
#include "kova/platform/faults/guarded_call.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"
#include "tests/support/test_clap_module.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

namespace p = kova::platform;

constexpr std::uint32_t kFrames = 480;
constexpr std::uint32_t kPerCable = 3;
constexpr std::uint32_t kEffects = kCables * kPerCable;
constexpr int kRounds = 15;
constexpr int kPeriodsPerRound = 100;
const char* const kModules[kPerCable] = {"ZamAutoSat", "ZamDelay", "ZamPhono"};

std::atomic<bool> gRenderClockKnown{false};
clockid_t gRenderClock{};
void noteRenderClock() {
    if (pthread_getcpuclockid(pthread_self(), &gRenderClock) == 0) gRenderClockKnown.store(true);
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum class Format { Clap, Vst3 };

// The modules copied into the world (three names from KOVA_ZAM, when it is set); empty when
// one is missing.
std::vector<std::string> installModules(const bench::BenchAudioWorld& world, Format format) {
    std::vector<std::string> paths;
    std::vector<std::string> names(std::begin(kModules), std::end(kModules));
    if (const char* list = std::getenv("KOVA_ZAM"); list != nullptr) {
        names.clear();
        std::string all = list;
        for (std::size_t at = 0; at <= all.size();) {
            const std::size_t comma = std::min(all.find(',', at), all.size());
            names.push_back(all.substr(at, comma - at));
            at = comma + 1;
        }
    }
    if (names.size() != kPerCable) return {};
    for (const std::string& name : names) {
        const std::string path = format == Format::Clap
                                     ? test::copyZamClap(world.sim(), std::string(name) + ".clap")
                                     : [&] {
                                           const auto copied = test::copyZamBundles(world.sim(), {std::string(name) + ".vst3"});
                                           return copied.empty() ? std::string() : copied[0];
                                       }();
        if (path.empty()) return {};
        paths.push_back(path);
    }
    return paths;
}

std::unique_ptr<PluginBase> createEffect(Format format, const std::string& path) {
    std::string error;
    if (format == Format::Clap) return createClapEffect(path, "", &error);
    return JuceHost::instance().instantiateVst3(path, "", 48000.0, static_cast<int>(kFrames), &error);
}

// Paced like the render thread: wakes every 10 ms on its own clock and, while switched on,
// runs `work`; the CPU time of `work` alone is summed.
class PacedCaller {
public:
    PacedCaller(std::function<void()> setUp, std::function<void()> work, std::function<void()> tearDown)
        : setUp_(std::move(setUp)), work_(std::move(work)), tearDown_(std::move(tearDown)), thread_([this] { run(); }) {}
    ~PacedCaller() {
        stop_.store(true);
        thread_.join();
    }
    PacedCaller(const PacedCaller&) = delete;
    PacedCaller& operator=(const PacedCaller&) = delete;
    void setOn(bool on) { on_.store(on); }
    double workSeconds() const { return static_cast<double>(workNs_.load()) * 1e-9; }
    std::uint64_t periods() const { return periods_.load(); }

private:
    void run() {
        // As the render thread: flush-to-zero and denormals-are-zero.
        _mm_setcsr(_mm_getcsr() | 0x8040);
        setUp_();
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_.load(std::memory_order_relaxed)) {
            next.tv_nsec += 10'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            if (!on_.load(std::memory_order_relaxed)) continue;
            timespec a{};
            timespec b{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            work_();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            workNs_.fetch_add(static_cast<std::uint64_t>((b.tv_sec - a.tv_sec) * 1'000'000'000LL + (b.tv_nsec - a.tv_nsec)));
            periods_.fetch_add(1);
        }
        tearDown_();
    }

    std::function<void()> setUp_, work_, tearDown_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> on_{false};
    std::atomic<std::uint64_t> workNs_{0};
    std::atomic<std::uint64_t> periods_{0};
    std::thread thread_;
};

// Planar buffers for one module: per port (or bus) its channels of kFrames samples.
struct PortBuffers {
    std::vector<std::vector<float>> storage;
    std::vector<std::vector<float*>> pointers;
    void add(std::uint32_t channels) {
        std::vector<float*> port;
        for (std::uint32_t c = 0; c < std::max(channels, 1u); ++c) {
            storage.emplace_back(kFrames, 0.0f);
            port.push_back(storage.back().data());
        }
        pointers.push_back(std::move(port));
    }
};

// 100 ms of a 440 Hz tone (44 whole cycles), computed once: the paced calls only copy it.
const std::vector<float>& toneTable() {
    static const std::vector<float> table = [] {
        std::vector<float> t(4800);
        for (std::size_t i = 0; i < t.size(); ++i) {
            t[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
        }
        return t;
    }();
    return table;
}

// The next block of the tone into the first port's channels.
void fillTone(PortBuffers& in, std::uint64_t& phase) {
    if (in.pointers.empty()) return;
    const std::vector<float>& tone = toneTable();
    const std::size_t at = static_cast<std::size_t>(phase % (tone.size() / kFrames)) * kFrames;
    for (float* ch : in.pointers[0]) std::memcpy(ch, tone.data() + at, kFrames * sizeof(float));
    ++phase;
}

// The modules' own process calls, bypassing every hosting layer.
class DirectModule {
public:
    virtual ~DirectModule() = default;
    virtual bool ready() const = 0;
    virtual void start() = 0;  // on the calling (paced) thread
    virtual void process(std::uint64_t& phase) = 0;
    virtual void stop() = 0;
};

uint32_t clapEventsSize(const clap_input_events*) { return 0; }
const clap_event_header_t* clapEventsGet(const clap_input_events*, uint32_t) { return nullptr; }
bool clapEventsPush(const clap_output_events*, const clap_event_header_t*) { return true; }
const clap_input_events kNoInput{nullptr, &clapEventsSize, &clapEventsGet};
const clap_output_events kDropOutput{nullptr, &clapEventsPush};

class DirectClap final : public DirectModule {
public:
    explicit DirectClap(PluginBase& effect) : plugin_(dynamic_cast<HostedClapPlugin&>(effect).clapPlugin()) {
        if (plugin_ == nullptr) return;
        JuceHost::instance().callOnMessageThread([this] {
            const auto* ports = static_cast<const clap_plugin_audio_ports*>(plugin_->get_extension(plugin_, CLAP_EXT_AUDIO_PORTS));
            for (int dir = 0; dir < 2; ++dir) {
                const bool input = dir == 0;
                PortBuffers& buffers = input ? in_ : out_;
                const std::uint32_t count = ports != nullptr ? ports->count(plugin_, input) : 1u;
                for (std::uint32_t i = 0; i < count; ++i) {
                    clap_audio_port_info info{};
                    const bool known = ports != nullptr && ports->get(plugin_, i, input, &info);
                    buffers.add(known && info.channel_count != 0 ? info.channel_count : 2u);
                }
            }
        });
        for (int dir = 0; dir < 2; ++dir) {
            PortBuffers& buffers = dir == 0 ? in_ : out_;
            std::vector<clap_audio_buffer>& list = dir == 0 ? inList_ : outList_;
            for (auto& port : buffers.pointers) {
                clap_audio_buffer b{};
                b.data32 = port.data();
                b.channel_count = static_cast<std::uint32_t>(port.size());
                list.push_back(b);
            }
        }
    }
    bool ready() const override { return plugin_ != nullptr && !outList_.empty(); }
    void start() override { started_ = plugin_->start_processing(plugin_); }
    void process(std::uint64_t& phase) override {
        fillTone(in_, phase);
        clap_process proc{};
        proc.steady_time = static_cast<std::int64_t>(steady_);
        proc.frames_count = kFrames;
        proc.audio_inputs = inList_.empty() ? nullptr : inList_.data();
        proc.audio_inputs_count = static_cast<std::uint32_t>(inList_.size());
        proc.audio_outputs = outList_.data();
        proc.audio_outputs_count = static_cast<std::uint32_t>(outList_.size());
        proc.in_events = &kNoInput;
        proc.out_events = &kDropOutput;
        benchmark::DoNotOptimize(plugin_->process(plugin_, &proc));
        steady_ += kFrames;
    }
    void stop() override {
        if (started_) plugin_->stop_processing(plugin_);
        started_ = false;
    }

private:
    const clap_plugin* plugin_;
    PortBuffers in_, out_;
    std::vector<clap_audio_buffer> inList_, outList_;
    std::uint64_t steady_ = 0;
    bool started_ = false;
};

std::uint32_t speakerCount(Steinberg::Vst::SpeakerArrangement arrangement) {
    return static_cast<std::uint32_t>(__builtin_popcountll(arrangement));
}

// The SDK's interfaces have no virtual destructors; these objects are never deleted through them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Parameter changes as a host passes them with every block: none in, and what the module
// reports out (its meters) accepted and dropped.
class DroppingQueue final : public Steinberg::Vst::IParamValueQueue {
public:
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** obj) override {
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return 0; }
    Steinberg::int32 PLUGIN_API getPointCount() override { return 0; }
    Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32, Steinberg::int32&, Steinberg::Vst::ParamValue&) override {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32, Steinberg::Vst::ParamValue, Steinberg::int32& index) override {
        index = 0;
        return Steinberg::kResultOk;
    }
};

class ParameterChanges final : public Steinberg::Vst::IParameterChanges {
public:
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** obj) override {
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
    Steinberg::int32 PLUGIN_API getParameterCount() override { return 0; }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32) override { return nullptr; }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID&,
                                                                  Steinberg::int32& index) override {
        index = 0;
        return &queue_;
    }

private:
    DroppingQueue queue_;
};
#pragma GCC diagnostic pop

class DirectVst3 final : public DirectModule {
public:
    explicit DirectVst3(PluginBase& effect) {
        juce::AudioPluginInstance* instance = dynamic_cast<HostedVst3Plugin&>(effect).juceInstance();
        if (instance == nullptr) return;
        struct FindComponent final : juce::ExtensionsVisitor {
            void visitVST3Client(const VST3Client& client) override {
                component = static_cast<Steinberg::Vst::IComponent*>(client.getIComponentPtr());
            }
            Steinberg::Vst::IComponent* component = nullptr;
        } visitor;
        instance->getExtensions(visitor);
        Steinberg::Vst::IComponent* component = visitor.component;
        if (component == nullptr) return;
        const Steinberg::TUID iid = INLINE_UID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);  // IAudioProcessor
        void* found = nullptr;
        if (component->queryInterface(iid, &found) != Steinberg::kResultOk || found == nullptr) return;
        processor_ = static_cast<Steinberg::Vst::IAudioProcessor*>(found);
        JuceHost::instance().callOnMessageThread([&] {
            for (int dir = 0; dir < 2; ++dir) {
                const auto direction = dir == 0 ? Steinberg::Vst::kInput : Steinberg::Vst::kOutput;
                PortBuffers& buffers = dir == 0 ? in_ : out_;
                const Steinberg::int32 count = component->getBusCount(Steinberg::Vst::kAudio, direction);
                for (Steinberg::int32 i = 0; i < count; ++i) {
                    Steinberg::Vst::SpeakerArrangement arrangement = 0;
                    processor_->getBusArrangement(direction, i, arrangement);
                    buffers.add(speakerCount(arrangement));
                }
            }
        });
        for (int dir = 0; dir < 2; ++dir) {
            PortBuffers& buffers = dir == 0 ? in_ : out_;
            std::vector<Steinberg::Vst::AudioBusBuffers>& list = dir == 0 ? inList_ : outList_;
            for (auto& port : buffers.pointers) {
                Steinberg::Vst::AudioBusBuffers b{};
                b.numChannels = static_cast<Steinberg::int32>(port.size());
                b.channelBuffers32 = port.data();
                list.push_back(b);
            }
        }
    }
    ~DirectVst3() override {
        if (processor_ != nullptr) processor_->release();
    }
    bool ready() const override { return processor_ != nullptr && !outList_.empty(); }
    void start() override {}
    void process(std::uint64_t& phase) override {
        fillTone(in_, phase);
        Steinberg::Vst::ProcessData data{};
        data.processMode = Steinberg::Vst::kRealtime;
        data.symbolicSampleSize = Steinberg::Vst::kSample32;
        data.numSamples = static_cast<Steinberg::int32>(kFrames);
        data.numInputs = static_cast<Steinberg::int32>(inList_.size());
        data.numOutputs = static_cast<Steinberg::int32>(outList_.size());
        data.inputs = inList_.empty() ? nullptr : inList_.data();
        data.outputs = outList_.data();
        data.inputParameterChanges = &noChanges_;
        data.outputParameterChanges = &reported_;
        benchmark::DoNotOptimize(processor_->process(data));
    }
    void stop() override {}

private:
    Steinberg::Vst::IAudioProcessor* processor_ = nullptr;
    ParameterChanges noChanges_, reported_;
    PortBuffers in_, out_;
    std::vector<Steinberg::Vst::AudioBusBuffers> inList_, outList_;
};

// The engine in a fresh world with three effects in every cable's chain, every cable sent to
// its own bus and at -40 dB to the monitored bus 0; one block into every cable each 10 ms.
class HostingRig {
public:
    HostingRig() = default;
    ~HostingRig() {
        if (engine_) stopEngine(engine_->impl());
        renderThreadHooks() = {};
        gRenderClockKnown.store(false);
        engine_.reset();
    }
    HostingRig(const HostingRig&) = delete;
    HostingRig& operator=(const HostingRig&) = delete;

    const bench::BenchAudioWorld& world() const { return world_; }

    bool start(std::vector<std::unique_ptr<PluginBase>> effects) {
        engine_ = std::make_unique<Engine>();
        Engine::Impl& impl = *engine_->impl();
        for (std::uint32_t c = 0; c < kCables; ++c) {
            impl.chains[c] = std::make_unique<PluginChain>(c);
            for (std::uint32_t k = 0; k < kPerCable; ++k) {
                impl.chains[c]->appendPlugin(std::move(effects[c * kPerCable + k]), "");
            }
        }
        renderThreadHooks() = {&noteRenderClock, nullptr};
        if (!startEngine(&impl) || !impl.outputActive.load()) return false;
        for (std::uint32_t c = 0; c < kCables; ++c) {
            engine_->setSend(c, "bus-" + std::to_string(c), 0.0f, false, false);
            if (c != 0) engine_->setSend(c, "bus-0", -40.0f, false, false);
            impl.cableMuted[c].store(false);
        }
        engine_->setMonitorBus("bus-0");
        for (std::uint32_t c = 0; c < kCables; ++c) {
            if (!world_.command("render-start " + std::to_string(c) + " source=tone:" + std::to_string(200 + 90 * c) +
                                " manual=1")) {
                return false;
            }
        }
        next_ = std::chrono::steady_clock::now();
        play(100);  // past the start-up cushions and cuts
        return gRenderClockKnown.load();
    }

    // Every effect in the graph, or none: a disabled hosted effect leaves the graph.
    bool setEffectsInGraph(bool on) {
        Engine::Impl& impl = *engine_->impl();
        const auto outcome = engine_->applyGraphMutation([&] {
            for (auto& chain : impl.chains) {
                for (auto& slot : chain->slots) {
                    slot->enabled = on;
                    slot->plugin->bypassed.store(!on, std::memory_order_relaxed);
                }
            }
        });
        play(30);  // past the park's backlog and the bypass fade
        return outcome == Engine::GraphMutationOutcome::Committed;
    }

    // Render thread CPU per period over `periods` periods.
    double renderUsPerPeriod(int periods) {
        const double cpu0 = cpuSeconds(gRenderClock);
        play(periods);
        return (cpuSeconds(gRenderClock) - cpu0) * 1e6 / periods;
    }

private:
    void play(int periods) {
        for (int i = 0; i < periods; ++i) {
            next_ += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next_);
            for (std::uint32_t c = 0; c < kCables; ++c) world_.command("render-write " + std::to_string(c) + " frames=480");
        }
    }

    bench::BenchAudioWorld world_;
    std::unique_ptr<Engine> engine_;
    std::chrono::steady_clock::time_point next_;
};

std::vector<std::unique_ptr<PluginBase>> createEffects(Format format, const std::vector<std::string>& paths) {
    std::vector<std::unique_ptr<PluginBase>> effects;
    for (std::uint32_t i = 0; i < kEffects; ++i) {
        effects.push_back(createEffect(format, paths[i % kPerCable]));
        if (!effects.back()) return {};
    }
    return effects;
}

// Each round: the engine without its effects while the direct caller runs, then the engine
// with them while the caller rests; the host's share is taken per round, so the machine's
// load of that second falls out, and the median of the rounds is reported.
void BM_HostedZamChainsTenCables(benchmark::State& state) {
    bench::QuietStdout quiet;
    const Format format = state.range(0) == 0 ? Format::Clap : Format::Vst3;
    if (!JuceHost::instance().start()) {
        state.SkipWithError("no JUCE message thread");
        return;
    }
    p::ULONG guarantee = 65536;
    p::SetThreadStackGuarantee(&guarantee);
    HostingRig rig;
    const std::vector<std::string> paths = installModules(rig.world(), format);
    if (!rig.world().ready() || paths.empty()) {
        state.SkipWithError("no world, or zam-plugins is not installed");
        return;
    }
    std::vector<std::unique_ptr<PluginBase>> hosted = createEffects(format, paths);
    std::vector<std::unique_ptr<PluginBase>> called = createEffects(format, paths);
    if (hosted.empty() || called.empty()) {
        state.SkipWithError("a module could not be loaded");
        return;
    }
    std::vector<std::unique_ptr<DirectModule>> direct;
    for (auto& effect : called) {
        effect->prepare(kFrames, 2, 48000);
        if (format == Format::Clap) {
            direct.push_back(std::make_unique<DirectClap>(*effect));
        } else {
            direct.push_back(std::make_unique<DirectVst3>(*effect));
        }
        if (effect->isFailed() || !direct.back()->ready()) {
            state.SkipWithError("a module could not be called directly");
            return;
        }
    }
    toneTable();
    if (!rig.start(std::move(hosted))) {
        state.SkipWithError("the engine did not start");
        return;
    }
    std::vector<double> plain, withEffects, calls, share;
    {
        std::vector<std::uint64_t> phases(kEffects, 0);
        PacedCaller caller([&] { for (auto& d : direct) d->start(); },
                           [&] {
                               for (std::uint32_t i = 0; i < kEffects; ++i) direct[i]->process(phases[i]);
                           },
                           [&] { for (auto& d : direct) d->stop(); });
        for (auto _ : state) {
            // One round in the test run's short pass.
            const int rounds = kova::test::benchShortPass() ? 1 : kRounds;
            for (int r = 0; r < rounds; ++r) {
                if (!rig.setEffectsInGraph(false)) {
                    state.SkipWithError("the effects did not leave the graph");
                    return;
                }
                caller.setOn(true);
                const double work0 = caller.workSeconds();
                const std::uint64_t periods0 = caller.periods();
                const double without = rig.renderUsPerPeriod(kPeriodsPerRound);
                caller.setOn(false);
                const std::uint64_t periods = caller.periods() - periods0;
                const double callsUs = periods != 0 ? (caller.workSeconds() - work0) * 1e6 / static_cast<double>(periods) : 0.0;
                if (!rig.setEffectsInGraph(true)) {
                    state.SkipWithError("the effects did not join the graph");
                    return;
                }
                const double with = rig.renderUsPerPeriod(kPeriodsPerRound);
                plain.push_back(without);
                withEffects.push_back(with);
                calls.push_back(callsUs);
                share.push_back((with - without - callsUs) / kEffects);
            }
        }
    }
    direct.clear();
    for (auto& effect : called) effect->release();
    called.clear();
    state.counters["plain_us"] = test::percentile(plain, 0.5);
    state.counters["hosted_us"] = test::percentile(withEffects, 0.5);
    state.counters["direct_us"] = test::percentile(calls, 0.5);
    state.counters["direct_us_per_plugin"] = test::percentile(calls, 0.5) / kEffects;
    state.counters["host_us_per_plugin"] = test::percentile(share, 0.5);
    state.counters["host_us_per_plugin_min"] = test::percentile(share, 0.0);
    state.counters["host_us_per_plugin_max"] = test::percentile(share, 1.0);
}
BENCHMARK(BM_HostedZamChainsTenCables)->ArgName("vst3")->Arg(0)->Arg(1)->Iterations(kova::test::benchIterations(1))->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kova
