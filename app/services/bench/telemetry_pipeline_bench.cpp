// The telemetry pipeline's costs that recur: a step with nothing to do (it runs every second;
// aim: under 50 us), a save and a load of the largest state (64 dump records; aims: under 5 ms
// and under 2 ms, the file's limit being 131072 bytes), and the digest of a 25 MiB dump
// (aim: under 40 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "app/services/transport/body_digest.h"
#include "app/services/telemetry/telemetry_pipeline.h"
#include "tests/support/in_process_telemetry_service.h"
#include "tests/support/sim_world.h"

namespace {

constexpr const char16_t* kStateFile = u"C:\\Users\\user\\AppData\\Local\\KOVA\\telemetry-v2.json";
constexpr const char* kSubject = "9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44";

// The world, service, clock and id counter one pipeline works with. The hooks capture this, so a
// rig must stay in place and outlive its pipeline; the benchmarks declare it first for that
// reason.
struct Rig {
    kova::test::SimWorld world;
    kova::test::InProcessTelemetryService service;
    // Nothing here advances the clock, so no work becomes due through the passing of time.
    std::atomic<juce::int64> now{1700000000000};
    int ids = 0;

    TelemetryPipelineHooks hooks() {
        TelemetryPipelineHooks made;
        made.send = [this](const HttpsRequest& request, const juce::String& key, const std::atomic<bool>& cancel,
                           HttpsResponse& response) { return service.send(request, key, cancel, response); };
        made.subjectSource = [] { return juce::String(kSubject); };
        made.resolveBuildReference = [this](const juce::String& component) {
            return juce::String(component == "app" ? service.records.appSha256 : service.records.engineSha256);
        };
        made.clock = [this] { return now.load(); };
        made.makeOperationId = [this] {
            char text[40];
            // The counter fills the last twelve digits, so the first id ends in 000000000001. The
            // text has 36 characters and fits the buffer with its terminator.
            std::snprintf(text, sizeof(text), "aaaaaaaa-bbbb-4ccc-8ddd-%012d", ++ids);
            return juce::String(text);
        };
        made.stateFile = kStateFile;
        return made;
    }
    // A state file of 64 dump records.
    void writeLargestState() {
        // Has to run before a pipeline is built on the rig, so that the pipeline finds the file.
        TelemetryClientState state;
        state.subject = kSubject;
        state.explicitChoice = true;
        state.events = true;
        state.choiceAtMs = now.load();
        for (int i = 0; i < 64; ++i) {
            CrashDumpRecord record;
            char sha[65];
            // 64 digits and a terminator fill the buffer exactly. Starting from i + 1 keeps the
            // first digest from being all zeros, and each record gets its own.
            std::snprintf(sha, sizeof(sha), "%064d", i + 1);
            record.sha256 = sha;
            record.fileIdentity = sha;
            record.buildSha256 = sha;
            record.component = "engine";
            record.claimOperation = "aaaaaaaa-bbbb-4ccc-8ddd-000000000101";
            record.uploadOperation = "aaaaaaaa-bbbb-4ccc-8ddd-000000000102";
            record.claimId = "aaaaaaaa-bbbb-4ccc-8ddd-000000000103";
            record.phase = "committed";
            record.fingerprintSha256 = sha;
            // 25 MiB, the same size as the dump digested below.
            record.bytes = 26214400;
            record.mtimeMs = record.createdAtMs = record.completedAtMs = now.load();
            state.dumps.push_back(record);
        }
        juce::File(juce::String(world.kovaDataDir())).getChildFile("telemetry-v2.json").replaceWithText(
            writeTelemetryState(state), false, false, nullptr);
    }
};

void BM_StepWithNothingToDo(benchmark::State& state) {
    Rig rig;
    TelemetryPipeline pipeline(rig.hooks());
    pipeline.setChoices(true, false);
    const std::atomic<bool> stop{false};
    pipeline.step(stop);  // confirmed: the next steps find nothing due
    for (auto _ : state) pipeline.step(stop);
    // Without a confirmed consent the loop would have timed some other path, so the result is
    // thrown away.
    if (pipeline.snapshot().state != "ready") state.SkipWithError("the consent was not confirmed");
}
BENCHMARK(BM_StepWithNothingToDo)->Unit(benchmark::kMicrosecond);

void BM_SaveTheLargestState(benchmark::State& state) {
    Rig rig;
    rig.writeLargestState();
    TelemetryPipeline pipeline(rig.hooks());
    bool events = false;
    for (auto _ : state) {
        // The stored state has events on and the first pass turns them off; from then on the value
        // flips, so no pass repeats the choice before it.
        if (!pipeline.setChoices(events, true)) state.SkipWithError("the save failed");
        events = !events;
    }
}
BENCHMARK(BM_SaveTheLargestState)->Unit(benchmark::kMillisecond);

void BM_LoadTheLargestState(benchmark::State& state) {
    Rig rig;
    rig.writeLargestState();
    for (auto _ : state) {
        // A new pipeline in every pass makes it read the file again; its construction and
        // destruction are part of the measured time.
        TelemetryPipeline pipeline(rig.hooks());
        benchmark::DoNotOptimize(pipeline.snapshot().stored.dumps.size());
    }
}
BENCHMARK(BM_LoadTheLargestState)->Unit(benchmark::kMillisecond);

void BM_DigestOfA25MiBDump(benchmark::State& state) {
    // Filled with zeros before the timing starts, which also touches the memory; the time SHA-256
    // takes depends on the length and not on the content.
    juce::MemoryBlock dump(26214400, true);
    for (auto _ : state) benchmark::DoNotOptimize(sha256LowerHex(dump.getData(), dump.getSize()));
}
BENCHMARK(BM_DigestOfA25MiBDump)->Unit(benchmark::kMillisecond);

}  // namespace
