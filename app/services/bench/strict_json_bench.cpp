// The largest texts the client reads and writes: a 32 KB service answer through the strict
// grammar (aim: under 0.3 ms) and 4096 values written canonically (aim: under 1 ms).
#include <benchmark/benchmark.h>

#include "app/services/transport/canonical_json.h"
#include "app/services/transport/strict_json.h"

namespace {

// An answer of many small records, as a batch result or an update offer list looks.
juce::String answerOf32k() {
    juce::String text = "{\"items\":[";
    for (int i = 0; text.getNumBytesAsUTF8() < 32 * 1024 - 200; ++i) {
        if (i > 0) text << ",";
        text << "{\"id\":\"3f2b6c1e-8d4a-4f7b-9c21-" << juce::String(100000000000LL + i) << "\",\"seq\":" << i
             << ",\"ok\":true,\"note\":\"caf\\u00e9 \\ud83d\\ude00\",\"size\":" << (i * 7919) << "}";
    }
    return text + "]}";
}

void BM_ParseStrictJson32k(benchmark::State& state) {
    const juce::String text = answerOf32k();
    for (auto _ : state) {
        juce::var value;
        benchmark::DoNotOptimize(parseStrictJson(text, value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.getNumBytesAsUTF8()));
}
BENCHMARK(BM_ParseStrictJson32k)->Unit(benchmark::kMicrosecond);

// JUCE's own reader on the same text, for scale.
void BM_JuceJsonParse32k(benchmark::State& state) {
    const juce::String text = answerOf32k();
    for (auto _ : state) benchmark::DoNotOptimize(juce::JSON::parse(text));
}
BENCHMARK(BM_JuceJsonParse32k)->Unit(benchmark::kMicrosecond);

void BM_WriteCanonical4096Values(benchmark::State& state) {
    // 1 + 585 objects of 6 members each: 4096 values, under the byte limit.
    juce::Array<juce::var> records;
    for (int i = 0; i < 585; ++i) {
        auto* record = new juce::DynamicObject();
        record->setProperty("z", i);
        record->setProperty("y", "e");
        record->setProperty("x", true);
        record->setProperty("w", juce::var());
        record->setProperty("v", -i);
        record->setProperty("u", "k");
        records.add(juce::var(record));
    }
    const juce::var value(records);
    for (auto _ : state) {
        juce::String out;
        int counter = 0;
        if (!writeCanonicalJson(value, out, 0, counter) || counter != 4096) state.SkipWithError("not written");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteCanonical4096Values)->Unit(benchmark::kMicrosecond);

}  // namespace
