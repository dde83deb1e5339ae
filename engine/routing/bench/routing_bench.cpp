// The router's costs in a stand-in world: reading and writing a full routing manifest, a
// reconcile pass over a large route table, and a route request until the session moved.
#include <benchmark/benchmark.h>

#include <chrono>

#include <string>
#include <vector>

#include "engine/routing/route_table.h"
#include "engine/routing/routing_files.h"
#include "engine/routing/running_audio_apps.h"
#include "engine/routing/audio_session_router.h"
#include "engine/routing/tests/catalogue_fixtures.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/system_modules.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;

// Builds the largest manifest the limit allows. The index in each path keeps the application ids
// distinct, since the manifest reader refuses a repeated application.
std::vector<RouteRecord> fullManifest() {
    std::vector<RouteRecord> records;
    for (std::size_t i = 0; i < kRoutingManifestMaxRecords; ++i) {
        RouteRecord record;
        record.appId = "c:/program files/vendor" + std::to_string(i) + "/app" + std::to_string(i) + ".exe";
        record.displayName = "Application " + std::to_string(i);
        record.exePaths = {record.appId, "c:/program files/vendor" + std::to_string(i) + "/helper.exe"};
        // Cables run 0 to 9 and the endpoint name follows the same remainder: record 13 gets cable
        // 3 and "cable-3".
        record.cable = static_cast<std::uint32_t>(i % 10);
        record.targetEndpointId = "{0.0.0.00000000}.{cable-" + std::to_string(i % 10) + "}";
        record.routedAt = "2026-12-17T12:00:00Z";
        // Records 0, 7, 14 and so on carry the flag, so both of its values pass through the writer
        // and the reader.
        record.revertPending = i % 7 == 0;
        records.push_back(std::move(record));
    }
    return records;
}

// The text is formatted once before the loop, so the timing covers parsing alone. The records
// vector is reused and holds the last parse when the counters are read, so a records value of zero
// would mean that parse was refused.
void BM_ParseFullRoutingManifest(benchmark::State& state) {
    std::string text;
    if (!formatRoutingManifest(fullManifest(), text)) {
        state.SkipWithError("format failed");
        return;
    }
    std::vector<RouteRecord> records;
    for (auto _ : state) {
        const bool ok = parseRoutingManifest(text, records);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["records"] = static_cast<double>(records.size());
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseFullRoutingManifest)->Unit(benchmark::kMillisecond);

// Formatting and the atomic replacement of the file in %APPDATA%.
void BM_WriteFullRoutingManifest(benchmark::State& state) {
    test::SimWorld world;
    // Built before the loop to keep the cost of making the records out of the write timing.
    const std::vector<RouteRecord> records = fullManifest();
    for (auto _ : state) {
        const bool ok = serializeRoutingManifest(records);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_WriteFullRoutingManifest)->Unit(benchmark::kMillisecond);

// 256 routes over the ten cables, 100 of their applications with a session (this process's
// id, so that the policy's live-process check passes); every route already applied.
void BM_ReconcilePass256Routes100Sessions(benchmark::State& state) {
    test::SimWorld world;
    p::system_modules_host::reset();
    RouteTableState table;
    if (!activateAudioPolicyConfig(table.access)) {
        state.SkipWithError("no policy");
        return;
    }
    EndpointList endpoints;
    for (std::uint32_t cable = 0; cable < 10; ++cable) {
        endpoint_control::EndpointInfo endpoint;
        endpoint.cable = cable;
        // The cable number becomes one digit by adding it to u'0', which holds for 0 to 9; a cable
        // 10 would give ':' instead.
        endpoint.endpointId = u"{0.0.0.00000000}.{cable-" + std::u16string(1, static_cast<char16_t>(u'0' + cable)) + u"}";
        endpoint.state = 1;
        endpoint.active = true;
        endpoints.push_back(endpoint);
    }
    SessionIndex index;
    std::vector<AppEntry> sessions;
    const std::uint32_t self = p::GetCurrentProcessId();
    // 256 routes over ten cables leave 26 on each of cables 0 to 5 and 25 on each of 6 to 9. The
    // first 100 have a session, ten per cable.
    for (int i = 0; i < 256; ++i) {
        const std::string id = "c:/apps/app" + std::to_string(i) + ".exe";
        RouteRecord record;
        record.appId = id;
        record.cable = static_cast<std::uint32_t>(i % 10);
        // The table key, the record's appId and the session's id are the same string, which is
        // what ties a session to its route.
        table.table[id] = makeRouteEntry(record);
        if (i < 100) {
            AppEntry& session = sessions.emplace_back();
            session.id = id;
            session.name = "App " + std::to_string(i);
            session.pid = self;
        }
    }
    addSessionsToIndex(index, sessions, nullptr);
    reconcileRoutesWith(table, endpoints, true, index);  // the first pass applies and saves
    // Clears the recorded calls of the activation and the first pass, so the count read after the
    // loop belongs to the timed passes.
    p::system_modules_host::reset();
    for (auto _ : state) reconcileRoutesWith(table, endpoints, true, index);
    // This is the total over all iterations, not a figure per pass; divide by the iteration count
    // to compare runs.
    state.counters["policyCalls"] = static_cast<double>(p::system_modules_host::record().size());
    releaseAudioPolicyAccess(table.access);
}
BENCHMARK(BM_ReconcilePass256Routes100Sessions)->Unit(benchmark::kMillisecond);

// Takes a new listing on each call and compares ids exactly, so appId must be spelled as the
// listing spells it.
bool playsOn(const std::u16string& endpointId, const std::string& appId) {
    for (const AppEntry& entry : listEndpointAudioApps(endpointId))
        if (entry.id == appId) return true;
    return false;
}

// Polls up to 6000 times with a one-millisecond sleep after each miss. The first look comes before
// any sleep, so an application already there returns at once. The polling step and the listing
// itself are part of any time measured through this.
bool waitPlaysOn(const std::u16string& endpointId, const std::string& appId) {
    for (int i = 0; i < 6000; ++i) {
        if (playsOn(endpointId, appId)) return true;
        p::Sleep(1);
    }
    return false;
}

// From a setRoute request to the application's session on the cable's endpoint: the 75 ms
// coalescing, the policy calls, the stream move (50 ms) and the session listing; no duck
// hook, as in an engine without routed-cable ducking. A clear between rounds.
void BM_SetRouteUntilTheSessionMoved(benchmark::State& state) {
    namespace as = kova::platform::audio_service;
    namespace sa = kova::sim::audio;
    test::SimWorld world;
    p::system_modules_host::reset();
    const std::u16string speakers = u"{0.0.0.00000000}.{bench-speakers}";
    if (!as::addDevice(sa::physicalOutput(speakers, u"Speakers")) || !sa::installVirtualEndpoints()) {
        state.SkipWithError("no endpoints");
        return;
    }
    // The speakers become the default for all three roles before the player opens, so its stream
    // starts there and not on a cable.
    for (const p::ERole role : {p::eConsole, p::eMultimedia, p::eCommunications})
        as::setDefaultEndpoint(p::eRender, role, speakers);
    catalogue_test::SimApp player(world, catalogue_test::installSimApp(world, "C:\\Apps\\Player\\player.exe"));
    // The id of the path above as the listing gives it: lower case, with forward slashes.
    const std::string id = "c:/apps/player/player.exe";
    // Waits for the session on the speakers first, so that the first timed round starts from a
    // settled state.
    if (!player.openAndPlay() || !waitPlaysOn(speakers, id)) {
        state.SkipWithError("the player does not play");
        return;
    }
    // The endpoint watched here is on cable 4, the same cable that setRoutes and clearRoutes name
    // below.
    const std::u16string cable = sa::virtualEndpointId(4, 0);
    SessionRouter router;
    router.start();
    std::vector<double> millis;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        router.setRoutes(4, {id});
        if (!waitPlaysOn(cable, id)) {
            state.SkipWithError("the session did not move");
            // Leaves the loop instead of returning, so that router.stop() below still runs after a
            // failure.
            break;
        }
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        millis.push_back(elapsed);
        // Manual time is given in seconds: 130 ms is reported as 0.13. The clear and the wait
        // after it fall outside the measured span.
        state.SetIterationTime(elapsed / 1000.0);
        router.clearRoutes(4);
        // The session has to be back on the speakers before the next round; one still on the cable
        // would satisfy the next wait at once and record a time near zero.
        waitPlaysOn(speakers, id);
    }
    router.stop();
    state.counters["p50_ms"] = test::percentile(millis, 0.50);
    state.counters["p95_ms"] = test::percentile(millis, 0.95);
}
// UseManualTime makes the library report the spans set in the loop. The fixed iteration count sets
// how many samples the percentiles rest on, instead of the library choosing it by run time.
BENCHMARK(BM_SetRouteUntilTheSessionMoved)->UseManualTime()->Iterations(kova::test::benchIterations(20))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova
