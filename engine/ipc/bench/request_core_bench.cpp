// Per-request cost of the router (dispatch lock, in-flight record, unwinding fault guard,
// table lookup, reply) and of the accessors on a maximal request body, which re-parse the
// whole body on every lookup.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/transport/frame_codec.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/process/persistence/json.h"

namespace {

void BM_DispatchPerRequest(benchmark::State& state) {
    kova::Engine engine;
    engine.impl()->controlReady = true;
    kova::ipc::PipeServer server(engine);
    const std::string request = "{\"cmd\":\"listInstalledApps\"}";
    for (auto _ : state) benchmark::DoNotOptimize(server.handleRequest(request));
}
BENCHMARK(BM_DispatchPerRequest);

// A restoreChain-shaped body of just under 16 MiB: entries with long parameter lists.
std::string maximalRequest() {
    kova::JsonWriter w;
    w.beginObject();
    w.key("cmd");
    w.string("restoreChain");
    w.key("cable");
    w.int64(3);
    w.key("entries");
    w.beginArray();
    std::string entry;
    {
        kova::JsonWriter e;
        e.beginObject();
        e.key("typeId");
        e.string("eq8");
        e.key("params");
        e.beginArray();
        for (int i = 0; i < 64; ++i) {
            e.beginObject();
            e.key("id");
            e.string("band_" + std::to_string(i) + "_gain");
            e.key("value");
            e.number(0.5f, 4, 0.0f);
            e.out.push_back('}');
            e.needComma = true;
        }
        e.out.push_back(']');
        e.out.push_back('}');
        entry = e.out;
    }
    while (w.out.size() + entry.size() + 64 < kova::kMaxFrameBody) {
        if (w.needComma) w.out.push_back(',');
        w.out += entry;
        w.needComma = true;
    }
    w.out.push_back(']');
    w.key("persist");
    w.boolean(true);
    w.out.push_back('}');
    return w.out;
}

void BM_AccessorOnMaximalBody(benchmark::State& state) {
    const std::string request = maximalRequest();
    std::int32_t cable = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kova::requestInt(request, "cable", cable));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(request.size()));
}
BENCHMARK(BM_AccessorOnMaximalBody)->Unit(benchmark::kMillisecond);

// What a restore handler pays before its first entry: the command, the cable, the flag and
// the raw entries array, then the split into entries.
void BM_RestoreShapedLookupsOnMaximalBody(benchmark::State& state) {
    const std::string request = maximalRequest();
    for (auto _ : state) {
        std::int32_t cable = 0;
        bool persist = false;
        benchmark::DoNotOptimize(kova::getRequestString(request, "cmd"));
        benchmark::DoNotOptimize(kova::requestInt(request, "cable", cable));
        benchmark::DoNotOptimize(kova::requestBoolOr(request, "persist", false, persist));
        const std::string entries = kova::requestRawMember(request, "entries", '[', ']');
        benchmark::DoNotOptimize(kova::splitJsonArray(entries).size());
    }
}
BENCHMARK(BM_RestoreShapedLookupsOnMaximalBody)->Unit(benchmark::kMillisecond);

}  // namespace
