// The routing manifest at its record limit: parsing the text and formatting it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/routing/routing_files.h"

namespace {

// Sizes the vector first and fills the records in place; revertPending keeps its default.
std::vector<kova::RouteRecord> fullManifest() {
    std::vector<kova::RouteRecord> records(kova::kRoutingManifestMaxRecords);
    for (std::size_t i = 0; i < records.size(); ++i) {
        kova::RouteRecord& r = records[i];
        r.appId = "c:/program files/vendor " + std::to_string(i) + "/app.exe";
        r.displayName = "Application " + std::to_string(i);
        r.exePaths = {r.appId, "c:/program files/vendor " + std::to_string(i) + "/helper.exe"};
        r.cable = static_cast<std::uint32_t>(i % 10);
        // Adding the index to a twelve-digit number keeps the suffix at twelve digits: record 7
        // ends in 100000000007.
        r.targetEndpointId = "{0.0.0.00000000}.{6d1c4bb2-5f3e-4c1a-9b0d-" + std::to_string(100000000000 + i) + "}";
        r.routedAt = "2026-12-17T16:45:00Z";
    }
    return records;
}

// Formats once outside the loop and parses the same text each time. Iterations times the text's
// size gives the library the bytes for its throughput figure.
void BM_ParseFullManifest(benchmark::State& state) {
    std::string text;
    kova::formatRoutingManifest(fullManifest(), text);
    std::vector<kova::RouteRecord> out;
    for (auto _ : state) benchmark::DoNotOptimize(kova::parseRoutingManifest(text, out));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseFullManifest)->Unit(benchmark::kMillisecond);

// The records are made before the loop, so building their strings is not counted as formatting.
void BM_FormatFullManifest(benchmark::State& state) {
    const std::vector<kova::RouteRecord> records = fullManifest();
    std::string text;
    for (auto _ : state) benchmark::DoNotOptimize(kova::formatRoutingManifest(records, text));
}
BENCHMARK(BM_FormatFullManifest)->Unit(benchmark::kMillisecond);

}  // namespace
