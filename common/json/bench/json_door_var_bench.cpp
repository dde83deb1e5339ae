// Reading outside JSON into JUCE values costs the size of the text: one object of many
// distinct keys, many small objects, and a frame as large as the page's channel allows.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "common/json/json_door_var.h"

namespace {

// {"k0":0,"k1":1,...}: one object of `keys` distinct keys.
std::string objectOfKeys(std::size_t keys) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        if (i != 0) text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

// Keys of one width in descending order: each new name sorts before every name so far.
std::string objectOfKeysDescending(std::size_t keys) {
    std::string text = "{";
    for (std::size_t i = keys; i-- > 0;) {
        if (text.size() > 1) text += ',';
        std::string digits = std::to_string(i);
        text += "\"k" + std::string(8 - digits.size(), '0') + digits + "\":0";
    }
    return text + "}";
}

// An array of records that repeat their few names, filling `bytes`.
std::string recordsOf(std::size_t bytes) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i != 0) text += ',';
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"cable\",\"gain\":0.5,\"on\":true}";
    }
    return text + "]";
}

// One object of small distinct keys filling `bytes`.
std::string smallKeysOf(std::size_t bytes) {
    std::string text = "{";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i != 0) text += ',';
        text += "\"" + std::to_string(i) + "\":0";
    }
    return text + "}";
}

void read(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        juce::var value;
        const kova::json::DoorVerdict verdict = kova::json::readJsonVar(text, {}, value);
        benchmark::DoNotOptimize(verdict);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ObjectOfDistinctKeys(benchmark::State& state) { read(state, objectOfKeys(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_ObjectOfDistinctKeys)->Arg(1000)->Arg(20000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_ObjectOfDistinctKeysDescending(benchmark::State& state) {
    read(state, objectOfKeysDescending(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ObjectOfDistinctKeysDescending)->Arg(20000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_RecordsOfRepeatedNames(benchmark::State& state) { read(state, recordsOf(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_RecordsOfRepeatedNames)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The largest page frame, one object of small keys: refused once it has pooled the bound.
void BM_FrameOfSmallKeys(benchmark::State& state) { read(state, smallKeysOf(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_FrameOfSmallKeys)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
