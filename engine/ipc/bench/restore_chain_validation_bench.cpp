// The whole-request checks of a maximal "restoreChain" (just under the pipe's frame limit):
// the most parameters the limits allow, and parameter ids of 1024 bytes that differ only in
// their last bytes, the worst case for the repeat check.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "engine/ipc/transport/frame_codec.h"
#include "engine/ipc/chain_handlers/restore_chain_request.h"

namespace {

// Ids: `prefix` then a counter; entries filled until the frame limit or the limits stop.
std::string maximalRequest(std::size_t prefixBytes) {
    const std::string prefix(prefixBytes, 'p');
    std::string body = R"({"cmd":"restoreChain","cable":3,"plugins":[)";
    std::size_t entryCount = 0;
    char suffix[16];
    while (entryCount < kova::kMaxRestoreEntries) {
        std::string entry = entryCount == 0 ? "" : ",";
        entry += R"({"typeId":"eq","instanceId":"slot_)" + std::to_string(entryCount) + R"(","params":{)";
        std::size_t params = 0;
        while (params < kova::kMaxEntryParams) {
            std::snprintf(suffix, sizeof suffix, "%06zu", params);
            const std::string member = (params ? ",\"" : "\"") + prefix + suffix + "\":0.25";
            if (body.size() + entry.size() + member.size() + 8 > kova::kMaxFrameBody) break;
            entry += member;
            ++params;
        }
        entry += "}}";
        if (params == 0) break;
        body += entry;
        ++entryCount;
    }
    return body + "]}";
}

void runValidation(benchmark::State& state, const std::string& request) {
    for (auto _ : state) {
        kova::RestoreChainRequest parsed;
        std::string error;
        if (!kova::parseRestoreChainRequest(request, parsed, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(parsed.entries.data());
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
}

void BM_RestoreChainValidationMostParameters(benchmark::State& state) {
    static const std::string request = maximalRequest(24);
    runValidation(state, request);
}
BENCHMARK(BM_RestoreChainValidationMostParameters)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreChainValidationLongNearIdenticalIds(benchmark::State& state) {
    static const std::string request = maximalRequest(kova::kMaxParamIdBytes - 6);
    runValidation(state, request);
}
BENCHMARK(BM_RestoreChainValidationLongNearIdenticalIds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
