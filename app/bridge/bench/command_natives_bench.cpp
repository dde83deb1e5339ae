// Building the largest requests the page sends in one call: a 256-entry parameter batch and a
// 100-entry chain restore, from the page's arguments to the request text (aim: each under 1 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "app/bridge/natives/chain_natives.h"

namespace {

juce::Array<juce::var> paramsArguments() {
    juce::Array<juce::var> entries;
    for (int i = 0; i < 256; ++i) {
        // The object is reference counted: the juce::var made from it below takes ownership, so
        // there is no delete here.
        auto* entry = new juce::DynamicObject();
        // The trailing index keeps the 256 ids distinct although the band repeats every eight
        // entries: i = 9 gives "band1.gain9".
        entry->setProperty("paramId", "band" + juce::String(i % 8) + ".gain" + juce::String(i));
        // The steps are exact in binary and run from -12.0 at i = 0 to -12 + 255 * 0.09375 =
        // 11.90625 at the last entry.
        entry->setProperty("value", -12.0 + i * 0.09375);
        entries.add(juce::var(entry));
    }
    return {juce::var(3), juce::var(2), juce::var(entries), juce::var("my-eq")};
}

juce::Array<juce::var> restoreArguments() {
    juce::Array<juce::var> plugins;
    for (int i = 0; i < 100; ++i) {
        auto* params = new juce::DynamicObject();
        params->setProperty("input_gain", -3.5);
        params->setProperty("band0.freq", 110.0 + i);
        params->setProperty("band0.q", 0.707);
        auto* entry = new juce::DynamicObject();
        entry->setProperty("typeId", i % 2 ? "eq" : "limiter");
        entry->setProperty("instanceId", "slot-" + juce::String(i));
        // The bytes C3 A9 are a single é in UTF-8, so each name carries a character outside ASCII
        // through the request builder.
        entry->setProperty("name", juce::String::fromUTF8("Caf\xc3\xa9 ") + juce::String(i));
        entry->setProperty("enabled", true);
        entry->setProperty("params", juce::var(params));
        plugins.add(juce::var(entry));
    }
    return {juce::var(1), juce::var(plugins), juce::var(false)};
}

// Times a native without an engine or a window: the sender only notes the size of the request and
// drops the reply callback, and the host fields are a fixed string. The sender refers to the local
// byte count, so the native must not be used after this function returns.
void buildRequest(benchmark::State& state, const char* name, const juce::Array<juce::var>& args) {
    std::size_t bytes = 0;
    native_forms::RequestSender send = [&bytes](juce::String request, EngineClient::ReplyCallback) {
        bytes = request.getNumBytesAsUTF8();
    };
    const auto native = makeChainNative(name, send, [](bool) { return juce::String("\"hwnd\":\"0\",\"visible\":true"); });
    for (auto _ : state) {
        native(args, [](juce::var) {});
        benchmark::DoNotOptimize(bytes);
    }
    // The counter shows the size of the last request built, which gives the time a scale.
    state.counters["requestBytes"] = static_cast<double>(bytes);
}

void BM_SetPluginParams256(benchmark::State& state) { buildRequest(state, "setPluginParams", paramsArguments()); }
void BM_RestoreChain100(benchmark::State& state) { buildRequest(state, "restoreChain", restoreArguments()); }

BENCHMARK(BM_SetPluginParams256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RestoreChain100)->Unit(benchmark::kMicrosecond);

}  // namespace
