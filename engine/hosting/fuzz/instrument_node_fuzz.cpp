// MIDI bytes from a device through the instrument source node into the built-in synthesiser:
// whatever the ring holds (any bytes, any arrival times around the block's counter reading),
// the filter, the enabled flag, reset requests and panics, every rendered sample is finite and
// inside (-1, 1) and the node never takes more than a block's share from the ring.
//
// Input: a format byte, then blocks: a control byte (filter change, enable, reset, panic,
// frame count), an event-count byte and that many 6-byte events (status, data1, data2, a
// signed 16-bit arrival time in 100-tick units around `now`, one spare byte).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/hosting/instruments/instrument_source_node.h"

namespace {

std::int64_t gFuzzNow = 1000000000;
std::int64_t fuzzCounter() { return gFuzzNow; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    const std::uint8_t format = byte();
    const std::uint32_t channels = 1u + (format & 1u);
    const std::uint32_t rates[] = {48000, 44100, 96000, 8000};
    kova::InstrumentSourceNode node;
    node.counter = &fuzzCounter;
    node.prepare(1024, channels, rates[(format >> 1) & 3u]);
    std::vector<float> out(1024 * 2);
    for (int round = 0; round < 24 && at < size; ++round) {
        const std::uint8_t control = byte();
        if (control & 1u) node.channelFilter.store(static_cast<std::int32_t>(byte() % 17u) - 1);
        node.enabled.store((control & 2u) == 0);
        if (control & 4u) node.resetRequested.store(true);
        if (control & 8u) node.ring.raisePanic();
        const std::uint8_t count = byte();
        for (std::uint32_t e = 0; e < count && size - at >= 6; ++e) {
            kova::MidiEvent event;
            event.status = data[at];
            event.data1 = data[at + 1];
            event.data2 = data[at + 2];
            std::int16_t when = 0;
            std::memcpy(&when, data + at + 3, sizeof when);
            event.timestamp = gFuzzNow + static_cast<std::int64_t>(when) * 100;
            at += 6;
            node.ring.push(event);
        }
        kova::AudioBlock block{out.data(), 1u + (control >> 4) * 64u, (control & 16u) ? 0u : channels,
                               rates[(format >> 1) & 3u]};
        const std::uint32_t before = node.ring.size();
        node.process(block, nullptr, 0);
        if (before > node.ring.size() + kova::InstrumentSourceNode::kMaxBlockEvents) std::abort();
        for (std::size_t i = 0; i < static_cast<std::size_t>(block.frames) * channels; ++i) {
            if (!std::isfinite(out[i]) || std::fabs(out[i]) >= 1.0f) std::abort();
        }
        const float activity = node.activity.load();
        if (!(activity >= 0.0f && activity <= 1.0f)) std::abort();
        gFuzzNow += 10000;
    }
    return 0;
}
