// The client against the fake update service process on loopback: one telemetry exchange with
// a fresh TLS handshake (aim: p50 under 15 ms), a 256 MiB download through ".part" (aim: at
// least 300 MB/s, in constant memory), and the end of the telemetry thread after endSession
// while it is stuck in a stalled request (aim: within 2.1 s).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/services/transport/https_transport.h"
#include "app/services/transport/service_requests.h"
#include "app/services/telemetry/telemetry.h"
#include "kova/build_settings.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_update_service.h"

namespace {

// The highest resident size the whole process has reached, in kilobytes on Linux. It never falls,
// so a difference of two readings shows only growth beyond the earlier peak.
long peakResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_TelemetryExchangeFreshHandshake(benchmark::State& state) {
    kova::test::SimWorld world;
    kova::test::FakeUpdateService service(world);
    service.setScenario(R"({"GET /v2/telemetry/consent":{"body":"{\"state\":\"unset\"}"}})");
    WinHttpTransport transport(kova::build::serviceBaseUrl);
    HttpsRequest request;
    request.method = "GET";
    request.path = "/v2/telemetry/consent";
    request.phaseTimeoutMs = 5000;
    request.totalTimeoutMs = 10000;
    request.responseLimit = 98304;
    // Samples are kept by hand because the framework reports a mean. After sorting, the middle
    // index is taken: 100 of 200 samples, the upper of the two middle ones.
    std::vector<double> millis;
    for (auto _ : state) {
        HttpsResponse response;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = transport.execute(request, response);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!ok) state.SkipWithError("the exchange failed");
    }
    std::sort(millis.begin(), millis.end());
    if (!millis.empty()) state.counters["p50_ms"] = millis[millis.size() / 2];
}
BENCHMARK(BM_TelemetryExchangeFreshHandshake)->Iterations(kova::test::benchIterations(200))->Unit(benchmark::kMillisecond);

void BM_Download256MiB(benchmark::State& state) {
    constexpr juce::int64 kSize = 256LL * 1024 * 1024;
    kova::test::SimWorld world;
    kova::test::FakeUpdateService service(world);
    // The scenario names only a length, so the body itself need not stand in the scenario text.
    service.setScenario(R"({"GET /v1/update/download/app/0.2.0":{"bodyBytes":)" + std::to_string(kSize) + "}}");
    const juce::File target = juce::File(world.root()).getChildFile("archive.zip");
    // Read once the service is up, so that its start does not count as growth caused by the
    // download.
    const long before = peakResidentKb();
    for (auto _ : state) {
        if (!downloadServiceFile("/v1/update/download/app/0.2.0", target, kSize, 120000)) {
            state.SkipWithError("the download failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
    state.counters["peak_growth_mb"] = static_cast<double>(peakResidentKb() - before) / 1024.0;
}
// Wall time, since a thread waiting for the network uses little CPU time and the rate would look
// too high.
BENCHMARK(BM_Download256MiB)->Iterations(kova::test::benchIterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TelemetryEndWithAStalledRequest(benchmark::State& state) {
    kova::test::SimWorld world;
    kova::test::FakeUpdateService service(world);
    service.setScenario(R"({"POST /v2/telemetry/feedback":{"fault":"stall_headers"}})");
    for (auto _ : state) {
        // The setup and the long wait for the request stay outside the measured time.
        state.PauseTiming();
        resetServiceRequestsForTesting();
        TelemetrySeams seams;
        seams.installId = [] { return juce::String("9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44"); };
        Telemetry telemetry(seams);
        // There is no message thread in this program, so every post is reported as not delivered.
        telemetry.postToMessageThread = [](std::function<void()>) { return false; };
        // The service outlives the passes and its list of requests keeps growing, so the wait
        // looks for growth and not for a fixed count.
        const std::size_t before = service.requestLines().size();
        juce::String error;
        telemetry.sendFeedback(error, "bug", "stuck", false, [](juce::var) {});
        telemetry.startSession();
        // The start delay is real here: about ten seconds before the request goes out.
        kova::test::eventually([&] { return service.requestLines().size() > before; }, 30000);
        state.ResumeTiming();
        // The clock runs until the end of the pass, so the destructor of telemetry is measured
        // together with endSession.
        telemetry.endSession();
    }
    resetServiceRequestsForTesting();
}
BENCHMARK(BM_TelemetryEndWithAStalledRequest)->Iterations(kova::test::benchIterations(1))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
