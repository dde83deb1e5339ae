// The CLAP host's own cost on the audio thread: a hosted effect's block against a direct
// process call of the same test effect (480 stereo frames), parameter events for 4096
// parameters with 1, 64 or 4096 of them changed, and an instrument block's 256 events.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/hosting/clap/clap_param_bridge.h"
#include "engine/hosting/clap/hosted_clap_instrument.h"
#include "engine/hosting/clap/hosted_clap_plugin.h"
#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace {

namespace ch = kova::clap;

// Member order matters: the module is built from the world, and the effect, declared after both,
// is destroyed before them.
struct HostedBench {
    kova::test::SimWorld world;
    kova::test::TestClapModule module{world, "Bench"};
    std::unique_ptr<kova::PluginBase> effect;
    // 960 samples are 480 frames of two interleaved channels. The vector is spelled out because
    // braces alone would make a list of two values.
    std::vector<float> in = std::vector<float>(960, 0.25f);
    std::vector<float> out = std::vector<float>(960, 0.0f);
    HostedBench() {
        effect = kova::createClapEffect(module.path(), "", nullptr);
        if (effect) effect->prepare(480, 2, 48000);
    }
    ~HostedBench() {
        // Runs while the effect still exists, as members are destroyed after this body; the
        // benchmark thread, which stood in for the audio thread, makes no more process calls by
        // then.
        if (effect) effect->onAudioThreadParked();
    }
};

void BM_ClapProcessPlugin(benchmark::State& state) {
    HostedBench b;
    if (!b.effect) return state.SkipWithError("no effect");
    kova::AudioBlock in{b.in.data(), 480, 2, 48000};
    kova::AudioBlock out{b.out.data(), 480, 2, 48000};
    for (auto _ : state) {
        // The block is reused and an effect may write its frame count, as CopyEffect does, so the
        // full length is restored each round.
        out.frames = 480;
        b.effect->process(out, &in, 1);
        benchmark::DoNotOptimize(b.out.data());
    }
}
BENCHMARK(BM_ClapProcessPlugin);

// What the effect base adds to every block (dry ring, peaks) around a copying effect: to be
// taken off BM_ClapProcessPlugin before comparing it with BM_ClapDirectProcess.
class CopyEffect final : public kova::PluginBase {
public:
    const char* typeId() const override { return "bench:copy"; }
    const char* displayName() const override { return "Copy"; }
    const char* category() const override { return "Bench"; }
    std::uint32_t numParameters() const override { return 0; }
    const kova::PluginParam* parameter(std::uint32_t) const override { return nullptr; }
    kova::PluginParam* parameter(std::uint32_t) override { return nullptr; }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(kova::AudioBlock& out, const kova::AudioBlock& in) override {
        // Sized by the input, with the output's frame count set to match below; the output needs
        // room for all of it and the same channel count.
        std::memcpy(out.data, in.data, static_cast<std::size_t>(in.frames) * in.channels * sizeof(float));
        out.frames = in.frames;
    }
};

void BM_PluginBaseAroundACopy(benchmark::State& state) {
    CopyEffect effect;
    effect.prepare(480, 2, 48000);
    std::vector<float> inData(960, 0.25f), outData(960, 0.0f);
    kova::AudioBlock in{inData.data(), 480, 2, 48000};
    kova::AudioBlock out{outData.data(), 480, 2, 48000};
    for (auto _ : state) {
        out.frames = 480;
        effect.process(out, &in, 1);
        benchmark::DoNotOptimize(outData.data());
    }
}
BENCHMARK(BM_PluginBaseAroundACopy);

// The plug-in's own process with buffers laid out as the host lays them out.
void BM_ClapDirectProcess(benchmark::State& state) {
    HostedBench b;
    if (!b.effect) return state.SkipWithError("no effect");
    // Casting to a reference throws if the effect is of another type, instead of handing on a null
    // pointer.
    const clap_plugin* plugin = dynamic_cast<kova::HostedClapPlugin&>(*b.effect).clapPlugin();
    // CLAP takes one pointer per channel, not interleaved samples: the inputs start at 0 and 480,
    // the outputs at 960 and 1440.
    std::vector<float> storage(4 * 480, 0.25f);
    float* ins[2] = {storage.data(), storage.data() + 480};
    float* outs[2] = {storage.data() + 960, storage.data() + 1440};
    clap_audio_buffer inBuffer{ins, nullptr, 2, 0, 0};
    clap_audio_buffer outBuffer{outs, nullptr, 2, 0, 0};
    clap_process proc{};
    proc.frames_count = 480;
    proc.audio_inputs = &inBuffer;
    proc.audio_outputs = &outBuffer;
    proc.audio_inputs_count = 1;
    proc.audio_outputs_count = 1;
    proc.in_events = &ch::ClapInstance::kEmptyInput;
    proc.out_events = &ch::ClapInstance::kDroppingOutput;
    // CLAP allows this only on an activated plug-in. Nothing here activates it, so the benchmark
    // depends on the prepare call in HostedBench.
    plugin->start_processing(plugin);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plugin->process(plugin, &proc));
        // CLAP expects the steady time to advance by at least the frame count between process
        // calls.
        proc.steady_time += 480;
    }
    plugin->stop_processing(plugin);
}
BENCHMARK(BM_ClapDirectProcess);

std::uint32_t benchCount(const clap_plugin*) { return 4096; }
bool benchInfo(const clap_plugin*, std::uint32_t index, clap_param_info* info) {
    // Clearing first leaves the flags, the cookie, the minimum and the default at zero, so only
    // the fields set below differ.
    std::memset(info, 0, sizeof *info);
    // Ids start at 1, so an id is never equal to its index.
    info->id = index + 1;
    std::snprintf(info->name, sizeof info->name, "P%u", index);
    info->max_value = 1.0;
    return true;
}
bool benchValue(const clap_plugin*, clap_id, double* value) {
    *value = 0.5;
    return true;
}
// The text conversions and flush are null, so this table serves only callers that count, describe
// and read parameters.
const clap_plugin_params kBenchParams{benchCount, benchInfo, benchValue, nullptr, nullptr, nullptr};

void BM_ClapParamEventQueueing(benchmark::State& state) {
    const auto changed = static_cast<std::uint32_t>(state.range(0));
    // A zeroed plug-in is enough, because the three callbacks above ignore the pointer.
    clap_plugin plugin{};
    ch::ClapParamBridge bridge;
    bridge.rebuildParamList(&plugin, &kBenchParams, false);
    bridge.sizeEventSlots();
    float value = 0.0f;
    for (auto _ : state) {
        // Goes 0.9, 0.1, 0.9 and so on, so every round really changes the chosen parameters; an
        // unchanged value would leave nothing to queue.
        value = value > 0.5f ? 0.1f : 0.9f;
        // Spreads the changes over the whole list: 64 of them use a step of 64 and touch 0, 64 up
        // to 4032. The count must not exceed 4096, or the step becomes 0. Setting the values is
        // part of the measured time.
        for (std::uint32_t i = 0; i < changed; ++i) bridge.parameter(i * (4096 / changed))->setClamped(value);
        // Emptied each round so that events do not pile up from one iteration to the next.
        bridge.clearQueuedEvents();
        benchmark::DoNotOptimize(bridge.queueHostChanges());
    }
}
BENCHMARK(BM_ClapParamEventQueueing)->Arg(1)->Arg(64)->Arg(4096);

void BM_ClapInstrumentEventBuilding(benchmark::State& state) {
    kova::HostedClapInstrument instrument(nullptr, nullptr, "clap:id:bench", "Bench");
    std::vector<kova::BlockMidiEvent> events(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        events[i].sampleOffset = i;
        // Even events are note-ons and odd ones note-offs, at ascending offsets 0 to 255 inside
        // the 480-frame block. Keys wrap after 127, so event 128 uses key 0 again.
        events[i].event.status = static_cast<std::uint8_t>(i % 2 == 0 ? 0x90 : 0x80);
        events[i].event.data1 = static_cast<std::uint8_t>(i % 128);
        events[i].event.data2 = 100;
    }
    for (auto _ : state) benchmark::DoNotOptimize(instrument.buildEvents(events.data(), 256, 480));
}
BENCHMARK(BM_ClapInstrumentEventBuilding);

}  // namespace
