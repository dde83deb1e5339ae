// What chain commands cost the audio on a started engine: the command runs through the
// pipe server's own request entry, as a frame from the pipe would, while the real render
// thread plays; the whole command time is reported apart from the time the render thread
// stayed parked for it and the gate's wait for the park ("graphMutationWaitMs").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bench/bench_audio_world.h"
#include "engine/core/bench/bench_park_watch.h"
#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "engine/effects/plugin_base.h"
#include "engine/effects/plugin_registry.h"
#include "engine/ipc/pipe_server.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"

namespace kova {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kEditedCable = 1;

using test::percentile;

// A started engine in its own stand-in world, the edited cable playing a tone, and with
// `effectsPerCable` equalisers already in every cable's chain (the graph a rebuild walks).
class StartedEngine {
public:
    // `playing`: 0 nothing plays, kCables every cable plays a tone, otherwise the edited one.
    explicit StartedEngine(std::uint32_t effectsPerCable, std::uint32_t playing = 1) {
        registerBuiltinPlugins();
        if (!world_.ready()) return;
        engine = std::make_unique<Engine>();
        Engine::Impl& impl = *engine->impl();
        for (std::uint32_t c = 0; c < kCables; ++c) {
            impl.cableMuted[c].store(false);
            for (std::uint32_t i = 0; i < effectsPerCable; ++i) {
                engine->chainForCable(c)->appendPlugin(PluginRegistry::instance().create("eq"), "");
            }
        }
        if (!startEngine(&impl) || !pipeServerSlot(&impl)) return;
        ready_ = true;
        for (std::uint32_t c = 0; c < kCables && playing != 0; ++c) {
            if (c != kEditedCable && playing < kCables) continue;
            ready_ = ready_ && world_.command("render-start " + std::to_string(c) + " source=tone:" +
                                              std::to_string(c == kEditedCable ? 440 : 200 + 90 * c));
        }
    }
    ~StartedEngine() {
        if (engine) stopEngine(engine->impl());
        engine.reset();
    }
    StartedEngine(const StartedEngine&) = delete;
    StartedEngine& operator=(const StartedEngine&) = delete;

    bool ready() const { return ready_; }
    std::string request(const std::string& body) { return pipeServerSlot(engine->impl())->handleRequest(body); }

    std::unique_ptr<Engine> engine;

private:
    bench::BenchAudioWorld world_;
    bool ready_ = false;
};

bool succeeded(const std::string& reply) { return reply.rfind("{\"ok\":true", 0) == 0; }

// What one run of timed commands saw, per command.
struct CommandFigures {
    std::vector<double> commandMs;
    std::vector<double> longestParkMs;
    std::vector<double> parkedTotalMs;
    std::vector<double> ackWaitMs;
    std::vector<double> parks;

    void add(double command, const bench::ParkFigures& park) {
        commandMs.push_back(command);
        longestParkMs.push_back(park.longestParkUs() / 1000.0);
        parkedTotalMs.push_back(park.totalParkedUs() / 1000.0);
        ackWaitMs.push_back(park.longestAckWaitUs / 1000.0);
        parks.push_back(static_cast<double>(park.parkedUs.size()));
    }
    void report(benchmark::State& state) const {
        state.counters["command_p50_ms"] = percentile(commandMs, 0.5);
        state.counters["command_max_ms"] = percentile(commandMs, 1.0);
        state.counters["command_p99_ms"] = percentile(commandMs, 0.99);
        state.counters["park_p50_ms"] = percentile(longestParkMs, 0.5);
        state.counters["park_p99_ms"] = percentile(longestParkMs, 0.99);
        state.counters["park_max_ms"] = percentile(longestParkMs, 1.0);
        state.counters["parked_total_p50_ms"] = percentile(parkedTotalMs, 0.5);
        state.counters["graphMutationWait_p50_ms"] = percentile(ackWaitMs, 0.5);
        state.counters["graphMutationWait_max_ms"] = percentile(ackWaitMs, 1.0);
        state.counters["parks_per_command"] = percentile(parks, 0.5);
    }
};

// Times `body` with the park watch around it; false (and the benchmark skipped) on a failed reply.
// A reply starting with `refusal` counts as the command's expected outcome too.
bool timeCommand(benchmark::State& state, StartedEngine& rig, const std::string& body, CommandFigures& figures,
                 std::string& reply, const char* refusal = nullptr) {
    bench::ParkWatch watch(*rig.engine->impl());
    watch.arm();
    const Clock::time_point start = Clock::now();
    reply = rig.request(body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const bench::ParkFigures park = watch.finish();
    if (!succeeded(reply) && (refusal == nullptr || reply.rfind(refusal, 0) != 0)) {
        state.SkipWithError(("command failed: " + reply.substr(0, 120)).c_str());
        return false;
    }
    state.SetIterationTime(ms / 1000.0);
    figures.add(ms, park);
    return true;
}

// Adds an equaliser to the edited cable, timed, and takes it out again (timed when
// `timeRemoval`, so that every add meets the same chain either way); false on a failure.
bool addAndRemoveEqualiser(benchmark::State& state, StartedEngine& rig, CommandFigures& figures, bool timeRemoval) {
    const std::string cable = std::to_string(kEditedCable);
    std::string reply;
    if (!timeCommand(state, rig, R"({"cmd":"addPlugin","cable":)" + cable + R"(,"typeId":"eq","instanceId":"added"})",
                     figures, reply)) {
        return false;
    }
    const std::size_t at = reply.find("\"slotId\":");
    const long slotId = at == std::string::npos ? 0 : std::strtol(reply.c_str() + at + 9, nullptr, 10);
    const std::string removal = R"({"cmd":"removePlugin","cable":)" + cable + R"(,"slotId":)" + std::to_string(slotId) +
                                R"(,"instanceId":"added"})";
    if (timeRemoval) return timeCommand(state, rig, removal, figures, reply);
    if (succeeded(rig.request(removal))) return true;
    state.SkipWithError("the added effect could not be removed");
    return false;
}

// Adds and removes an equaliser every iteration on a started rig; `timeRemoval` times both.
void addAndRemoveEachIteration(benchmark::State& state, StartedEngine& rig, bool timeRemoval) {
    if (!rig.ready()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    CommandFigures figures;
    for (auto _ : state) {
        if (!addAndRemoveEqualiser(state, rig, figures, timeRemoval)) break;
    }
    figures.report(state);
}

// Argument: equalisers already in every cable's chain.
void BM_AddPluginParkTime(benchmark::State& state) {
    bench::QuietStdout quiet;
    StartedEngine rig(static_cast<std::uint32_t>(state.range(0)));
    addAndRemoveEachIteration(state, rig, false);
}
BENCHMARK(BM_AddPluginParkTime)
    ->ArgName("effectsPerCable")
    ->Arg(0)
    ->Arg(5)
    ->Iterations(kova::test::benchIterations(40))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::string restoreChainOfBuiltins(std::uint32_t entries) {
    std::string body = R"({"cmd":"restoreChain","cable":)" + std::to_string(kEditedCable) + R"(,"plugins":[)";
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (i != 0) body += ",";
        body += R"({"typeId":"eq","instanceId":"slot_)" + std::to_string(i) +
                R"(","params":{"band3.gain":3.5,"band5.gain":-2.0}})";
    }
    return body + "]}";
}

// Every iteration swaps the cable's chain of a hundred for a fresh one of a hundred.
void BM_RestoreChainOfAHundredBuiltins(benchmark::State& state) {
    bench::QuietStdout quiet;
    StartedEngine rig(0);
    if (!rig.ready()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    const std::string body = restoreChainOfBuiltins(100);
    CommandFigures figures;
    std::string reply;
    std::vector<double> rebuildParkMs;
    for (auto _ : state) {
        if (!timeCommand(state, rig, body, figures, reply)) break;
        // The same graph rebuilt with nothing moved: the share of the park the swap itself
        // does not need.
        bench::ParkWatch watch(*rig.engine->impl());
        watch.arm();
        rig.engine->republishGraph();
        rebuildParkMs.push_back(watch.finish().longestParkUs() / 1000.0);
    }
    figures.report(state);
    state.counters["rebuild_only_park_p50_ms"] = percentile(rebuildParkMs, 0.5);
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_RestoreChainOfAHundredBuiltins)->Iterations(kova::test::benchIterations(20))->UseManualTime()->Unit(benchmark::kMillisecond);

// Every iteration adds an equaliser to one cable and takes it out again, both timed, while
// all ten cables play. Argument: equalisers already in the graph, spread over the cables.
void BM_ParkTimeTenCablesPlaying(benchmark::State& state) {
    bench::QuietStdout quiet;
    StartedEngine rig(static_cast<std::uint32_t>(state.range(0)) / kCables, kCables);
    addAndRemoveEachIteration(state, rig, true);
}
BENCHMARK(BM_ParkTimeTenCablesPlaying)
    ->ArgName("effects")
    ->Arg(0)
    ->Arg(60)
    ->Arg(200)
    ->Iterations(kova::test::benchIterations(60))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same with nothing playing: the render thread idles in its wait.
void BM_GraphChangeOnIdleEngine(benchmark::State& state) {
    bench::QuietStdout quiet;
    StartedEngine rig(5, 0);
    if (!rig.ready()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    CommandFigures figures;
    for (auto _ : state) {
        if (!addAndRemoveEqualiser(state, rig, figures, true)) break;
    }
    figures.report(state);
}
BENCHMARK(BM_GraphChangeOnIdleEngine)->Iterations(kova::test::benchIterations(20))->UseManualTime()->Unit(benchmark::kMillisecond);

// An effect with as many parameters as a restore entry may carry.
class ManyParamsEffect final : public PluginBase {
public:
    static constexpr std::uint32_t kCount = 4000;
    ManyParamsEffect() {
        static const std::vector<std::string> ids = [] {
            std::vector<std::string> out;
            for (std::uint32_t i = 0; i < kCount; ++i) out.push_back("p" + std::to_string(i));
            return out;
        }();
        params_.resize(kCount);
        for (std::uint32_t i = 0; i < kCount; ++i) params_[i] = PluginParam(ids[i].c_str(), ids[i].c_str(), 0.0f, 1.0f, 0.5f);
    }
    const char* typeId() const override { return "bench_many_params"; }
    const char* displayName() const override { return "Bench Many Params"; }
    const char* category() const override { return "Bench"; }
    std::uint32_t numParameters() const override { return kCount; }
    const PluginParam* parameter(std::uint32_t index) const override { return index < kCount ? &params_[index] : nullptr; }
    PluginParam* parameter(std::uint32_t index) override { return index < kCount ? &params_[index] : nullptr; }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        std::memcpy(out.data, in.data, sizeof(float) * out.frames * out.channels);
    }

private:
    std::vector<PluginParam> params_;
};

// The argument's number of entries, each restoring every one of its effect's 4000 parameters.
// At a hundred the session could not save the chain (its 8 MiB), so the command is refused
// after every effect was prepared, with no park; at twenty it commits.
void BM_RestoreChainOfAHundredByFourThousandParams(benchmark::State& state) {
    bench::QuietStdout quiet;
    PluginRegistry::instance().registerType("bench_many_params", "Bench Many Params", "Bench",
                                            [] { return std::make_unique<ManyParamsEffect>(); }, false);
    StartedEngine rig(0);
    if (!rig.ready()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    const auto entries = static_cast<std::uint32_t>(state.range(0));
    std::string body = R"({"cmd":"restoreChain","cable":)" + std::to_string(kEditedCable) + R"(,"plugins":[)";
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (i != 0) body += ",";
        body += R"({"typeId":"bench_many_params","instanceId":"slot_)" + std::to_string(i) + R"(","params":{)";
        for (std::uint32_t k = 0; k < ManyParamsEffect::kCount; ++k) {
            if (k != 0) body += ",";
            // The last parameters first: the slot a restored value belongs to is not its position.
            body += "\"p" + std::to_string(ManyParamsEffect::kCount - 1 - k) + "\":0.25";
        }
        body += "}}";
    }
    body += "]}";
    CommandFigures figures;
    std::string reply;
    const char* refusal = entries == 100
                              ? R"({"ok":false,"error":"restored chain cannot be saved in the session: the session would exceed)"
                              : nullptr;
    for (auto _ : state) {
        if (!timeCommand(state, rig, body, figures, reply, refusal)) break;
    }
    figures.report(state);
    state.counters["request_bytes"] = static_cast<double>(body.size());
    state.counters["committed"] = succeeded(reply) ? 1 : 0;
}
BENCHMARK(BM_RestoreChainOfAHundredByFourThousandParams)
    ->ArgName("entries")
    ->Arg(20)
    ->Arg(100)
    ->Iterations(kova::test::benchIterations(5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova
