// Reader lookups on a pipe-sized request and the writer building a meter frame.
#include "engine/process/persistence/json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A plug-in state command of about 4 KiB: nested parameter list, escaped texts, state blob.
std::string pluginStateRequest() {
    kova::JsonWriter w;
    w.beginObject();
    w.key("command");
    w.string("setPluginState");
    w.key("requestId");
    w.uint64(918273);
    w.key("cable");
    w.int64(3);
    w.key("instanceId");
    w.string("vst3-Compressor_02");
    w.key("path");
    w.string("C:\\Program Files\\Common Files\\VST3\\Studio \"Pro\" Comp.vst3");
    w.key("displayName");
    w.string("Comp\tPro \xE2\x80\x94 bus \\ main");
    w.key("params");
    // The brackets are appended to w.out directly, so needComma has to be kept by hand: false
    // after an opening bracket, where no comma may follow, and true after a closing one, where the
    // next element needs one.
    w.out += "[";
    w.needComma = false;
    for (int i = 0; i < 40; ++i) {
        w.beginObject();
        w.key("id");
        w.string("param_" + std::to_string(i));
        w.key("value");
        w.number(static_cast<float>(i) * 0.0125f, 5, 0.0f);
        w.key("label");
        w.string("Band " + std::to_string(i) + " \"gain\"");
        w.out += "}";
        w.needComma = true;
    }
    w.out += "]";
    w.needComma = true;
    w.key("state");
    // 1300 plain characters, then a backslash, a slash and two equals signs: a long value with a
    // character near its end that JSON requires to be escaped.
    w.string(std::string(1300, 'Q') + "\\/==");
    w.key("bypass");
    w.boolean(false);
    w.key("wetDb");
    w.number(-3.25f, 2, -120.0f);
    w.key("note");
    // The backslash before the u belongs to the text and has to be written as two, or a reader
    // would take it for the start of a Unicode escape.
    w.string("line one\nline two \\u escaped");
    w.out += "}";
    return w.out;
}

// Nine keys name members of the request and the tenth matches none, so a failed lookup is part of
// each round. The count of ten returns as a factor in two byte totals below and must change with
// this list.
const char* const kKeys[10] = {"command", "requestId", "cable",  "instanceId", "path",
                               "params",  "state",     "bypass", "wetDb",      "missing"};

void BM_FindJsonMember(benchmark::State& state) {
    const std::string text = pluginStateRequest();
    std::string value;
    for (auto _ : state) {
        for (const char* key : kKeys) {
            bool present = false;
            benchmark::DoNotOptimize(kova::findJsonMember(text, key, &value, &present));
        }
        benchmark::ClobberMemory();
    }
    // Counts the full text once per key, wherever the member sits, so the rate describes text
    // offered to the lookups rather than characters really read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10 *
                            static_cast<int64_t>(text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FindJsonMember);

// Unlike BM_FindJsonMember, which hands in one long-lived string, this creates and destroys a
// string for each key, and that cost is part of the time.
void BM_GetJsonString(benchmark::State& state) {
    const std::string text = pluginStateRequest();
    for (auto _ : state) {
        for (const char* key : kKeys) {
            std::string value = kova::getJsonString(text, key);
            benchmark::DoNotOptimize(value.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10 *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_GetJsonString);

void BM_ParseJsonObjectMembers(benchmark::State& state) {
    const std::string text = pluginStateRequest();
    std::vector<kova::JsonMember> members;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kova::parseJsonObjectMembers(text, &members));
    }
    // One parse covers the whole object, so the text counts once per iteration, without the factor
    // of ten.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJsonObjectMembers);

// A meter frame: per cable peak and loudness readings in dB, written into a reused buffer.
void BM_WriteMeterFrame(benchmark::State& state) {
    kova::JsonWriter w;
    w.out.reserve(4096);
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        // Clearing keeps the capacity, so a frame within the reserved 4096 bytes needs no new
        // allocation. needComma is reset too, because the previous frame left it true.
        w.out.clear();
        w.needComma = false;
        w.beginObject();
        w.key("type");
        w.string("meters");
        w.key("seq");
        w.uint64(++sequence);
        w.key("cables");
        w.out += "[";
        w.needComma = false;
        for (int cable = 0; cable < 10; ++cable) {
            // Levels climb from -60 dB for cable 0 to -10.5 dB for cable 9, so the numbers to
            // format differ from object to object.
            const float level = -60.0f + static_cast<float>(cable) * 5.5f;
            w.beginObject();
            w.key("index");
            w.int64(cable);
            w.key("peakL");
            w.number(level, 1, -120.0f);
            w.key("peakR");
            w.number(level - 0.5f, 1, -120.0f);
            w.key("rms");
            w.number(level - 3.0f, 1, -120.0f);
            w.key("lufsM");
            w.number(level - 6.0f, 1, -120.0f);
            w.key("clip");
            w.boolean(cable == 9);
            w.out += "}";
            w.needComma = true;
        }
        w.out += "]";
        w.needComma = true;
        w.out += "}";
        benchmark::DoNotOptimize(w.out.data());
    }
    // w.out still holds the last frame, whose size stands for all of them, although seq gains
    // digits as it counts up.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(w.out.size()));
}
BENCHMARK(BM_WriteMeterFrame);

}  // namespace
