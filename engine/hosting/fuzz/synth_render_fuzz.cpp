// The built-in synthesiser under arbitrary MIDI and parameter values: every sample it renders
// must be finite and inside (-1, 1), whatever the events, their offsets or the settings.
//
// Input: a format byte (channels 1..4, one of four sample rates), a count of parameter writes,
// that many 5-byte writes (index, float; an index of 64 or more writes a non-finite value
// behind the range check), then blocks: a frame-count byte, an event-count byte and that many
// 4-byte events (offset, status, data1, data2).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/hosting/instruments/builtin_synth.h"

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool take(void* out, std::size_t n) {
        if (size - at < n) return false;
        std::memcpy(out, data + at, n);
        at += n;
        return true;
    }
    std::uint8_t byte() {
        std::uint8_t b = 0;
        take(&b, 1);
        return b;
    }
    bool more() const { return at < size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t format = in.byte();
    const std::uint32_t channels = 1u + (format & 3u);
    const std::uint32_t rates[] = {48000, 44100, 96000, 8000};
    kova::instruments::BuiltinSynth synth;
    synth.prepare(rates[(format >> 2) & 3u], channels, 1024);

    const std::uint8_t writes = in.byte();
    for (std::uint32_t w = 0; w < writes; ++w) {
        std::uint8_t index = 0;
        float value = 0.0f;
        if (!in.take(&index, 1) || !in.take(&value, sizeof value)) break;
        kova::PluginParam* param = synth.parameter(index % 64u);
        if (index < 64) param->setClamped(value);
        else param->value = (index & 1u) != 0 ? std::nanf("") : -INFINITY;
    }

    std::vector<float> out(1024 * 4);
    std::vector<kova::BlockMidiEvent> events;
    for (int block = 0; block < 16 && in.more(); ++block) {
        const std::uint32_t frames = 1u + in.byte() * 4u;
        const std::uint8_t count = in.byte();
        events.clear();
        for (std::uint32_t e = 0; e < count; ++e) {
            std::uint8_t raw[4];
            if (!in.take(raw, sizeof raw)) break;
            kova::BlockMidiEvent event;
            event.sampleOffset = raw[0] * 5u;
            event.event.status = raw[1];
            event.event.data1 = raw[2];
            event.event.data2 = raw[3];
            events.push_back(event);
        }
        // Sometimes a preset lands between blocks, as a pipe request would.
        if ((frames & 7u) == 3u) synth.loadPreset(count % 7u);
        synth.render(out.data(), frames, events.data(), static_cast<std::uint32_t>(events.size()));
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * channels; ++i) {
            if (!std::isfinite(out[i]) || std::fabs(out[i]) >= 1.0f) std::abort();
        }
    }
    for (std::uint32_t m = 0; m < synth.numMeters(); ++m) {
        if (!std::isfinite(synth.meterValue(m))) std::abort();
    }
    return 0;
}
