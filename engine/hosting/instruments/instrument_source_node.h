// The graph source of a MIDI channel: once per block it takes the events due in this block
// out of the channel's ring, places them at frame offsets, applies the channel filter,
// prepends a burst of reset events after a panic, a filter change or a switch-off, and lets
// the instrument render.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/graph/audio_node.h"
#include "engine/hosting/instruments/instrument.h"
#include "engine/hosting/instruments/midi_event_ring.h"

namespace kova {

class InstrumentSourceNode final : public AudioNode {
public:
    static constexpr std::uint32_t kMaxBlockEvents = 256;
    static constexpr std::uint32_t kResetEventCount = 32;

    // Holds a new built-in synthesiser.
    InstrumentSourceNode();
    explicit InstrumentSourceNode(std::unique_ptr<instruments::IInstrument> initial);
    ~InstrumentSourceNode() override = default;

    // 0 means 4096 frames, 2 channels, 48000 Hz. Always true.
    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override;
    // Resets the instrument and leaves the node unprepared.
    void release() override;
    const char* name() const override { return "Instrument"; }
    std::uint32_t numInputs() const override { return 0; }
    std::uint32_t numOutputs() const override { return 1; }

    // Replaced only inside a graph mutation (audio thread parked).
    std::unique_ptr<instruments::IInstrument> instrument;
    MidiEventRing ring;
    // Written by the engine at any time, read once per block.
    std::atomic<std::int32_t> channelFilter{-1};  // -1 all channels, 0..15 only that one
    std::atomic<bool> enabled{true};
    std::atomic<bool> resetRequested{false};
    std::atomic<float> activity{0.0f};  // written by the audio thread, 0..1
    // The block's `now`; null reads QueryPerformanceCounter (the clock of the events' stamps).
    // Tests inject a counter; set only while the audio thread is parked.
    std::int64_t (*counter)() = nullptr;

    // Format of the last prepare.
    std::uint32_t sampleRate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t maxBlockFrames = 4096;
    bool prepared = false;

private:
    std::int64_t readCounter() const;
    std::uint32_t collectEvents(std::uint32_t frames, bool panicked, std::int64_t now, std::uint32_t limit);
    std::uint32_t filterEvents(std::uint32_t count, std::int32_t filter);

    BlockMidiEvent blockEvents_[kMaxBlockEvents];
    BlockMidiEvent resetEvents_[kResetEventCount];
    std::int32_t lastFilter_ = -1;
    bool lastEnabled_ = true;
    double ticksPerSample_ = 1.0;
};

}  // namespace kova
