// Message-thread cost of the page events: one ten-cable meter frame from its pipe text to the
// script handed to the page (with the pacing), and one status reply to its engineState.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "app/shell/web_view/engine_polling.h"
#include "app/shell/web_view/page_events.h"

namespace {

// Writes the frame as text, with the sequence number in the left peak and the render count so that
// successive frames differ. Sequence 12 gives a peakL of 0.12 and a renderXruns of 12; the modulo
// keeps the peak to two digits.
std::string tenCableFrame(int sequence) {
    std::string frame = R"({"event":"cables","data":[)";
    for (int cable = 0; cable < 10; ++cable)
        frame += std::string(cable ? "," : "") + R"({"cable":)" + std::to_string(cable) + R"(,"peakL":0.)" +
                 std::to_string(sequence % 97) + R"(,"peakR":0.25,"clip":false,"gain":1.0,"muted":false,"renderXruns":)" +
                 std::to_string(sequence) + R"(,"captureXruns":0,"midiActivity":0.0})";
    return frame + "]}";
}

void BM_TenCableFrameToPage(benchmark::State& state) {
    std::function<void()> pending;
    std::size_t bytes = 0;
    EnginePolling::Hooks hooks;
    // Stands in for the page: it counts the script's bytes and keeps the completion callback,
    // which the loop below calls as if the script had finished.
    hooks.evaluate = [&](const juce::String& script, std::function<void()> done) {
        bytes += static_cast<std::size_t>(script.getNumBytesAsUTF8());
        pending = std::move(done);
    };
    // The clock stands still at 0, so no time passes for the pacing between frames.
    hooks.nowMs = [] { return 0u; };
    EnginePolling polling(std::move(hooks));
    std::vector<juce::String> frames;
    // The frames are built before the timed loop, so making their text is not measured. The loop
    // goes round them by the modulo: round 64 takes frame 0 again.
    for (int i = 0; i < 64; ++i) frames.push_back(tenCableFrame(i));
    std::size_t at = 0;
    for (auto _ : state) {
        polling.onMeterFrame(frames[at++ % frames.size()]);
        if (pending) {
            // The callback is moved out and pending cleared before the call, because done() may
            // evaluate another script at once and set pending again; clearing it afterwards would
            // lose that callback.
            auto done = std::move(pending);
            pending = nullptr;
            done();
        }
    }
    // The average script size per round, reported beside the time.
    state.counters["scriptBytes"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TenCableFrameToPage);

void BM_StatusReplyToEngineState(benchmark::State& state) {
    const juce::String reply =
        R"({"ok":true,"data":{"running":true,"controlReady":true,"graphReady":true,"wasapiReady":true,"wasapiRate":48000,)"
        R"("wasapiChannels":2,"wasapiBitsPerSample":32,"cableCount":10,"wasapiBufferFrames":480,"outputDevice":"Speakers",)"
        R"("dspLoad":0.12,"pathLatencyMs":12.5,"dspLatencyFrames":64,"graphRate":48000,"sinkDropEvents":0,)"
        R"("loadProgress":{"active":false,"generation":"3","cable":0,"kind":"plugin","name":"","phase":"done","progress":1.0,"indeterminate":false}}})";
    for (auto _ : state) {
        auto payload = kova::shell::statusEventPayload(true, reply);
        // DoNotOptimize keeps the otherwise unused script from being optimised away.
        benchmark::DoNotOptimize(kova::shell::eventScript("engineState", *payload));
    }
}
BENCHMARK(BM_StatusReplyToEngineState);

}  // namespace
