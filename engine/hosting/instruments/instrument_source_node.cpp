/*
 * Turns the messages queued in the ring into one instrument render call per audio block. prepare()
 * has to run first, because it fixes the block format and the clock ticks per frame that the event
 * offsets are computed from. process() then reads the clock, the panic flag, the filter and the
 * enabled switch, decides whether a reset burst is due, and only afterwards moves events through
 * collectEvents() and filterEvents(), which share blockEvents_. The last filter and enabled values
 * are remembered between blocks so that only a change triggers a reset.
 */
#include "engine/hosting/instruments/instrument_source_node.h"

#include <cmath>

#include "engine/hosting/instruments/builtin_synth.h"
#include "kova/platform/clock.h"

namespace kova {

namespace {

// For every MIDI channel: sustain pedal up, then all notes off.
void fillResetEvents(BlockMidiEvent* events) {
    // Two events for each of 16 channels fill exactly kResetEventCount slots; c = 3, k = 1 gives
    // events[7] with status 0xB3 and data1 123. data2 and sampleOffset stay 0 from the fresh
    // value, which makes the pedal message a release and puts the burst at the first frame.
    for (std::uint32_t c = 0; c < 16; ++c) {
        for (std::uint32_t k = 0; k < 2; ++k) {
            BlockMidiEvent& e = events[c * 2 + k];
            e = BlockMidiEvent{};
            e.event.status = static_cast<std::uint8_t>(0xB0u + c);
            e.event.data1 = k == 0 ? 64 : 123;
        }
    }
}

// Statuses from 0xF0 up are system messages whose low nibble is not a channel, so the filter must
// not compare it.
bool isChannelMessage(std::uint8_t status) { return status >= 0x80 && status <= 0xEF; }

}  // namespace

InstrumentSourceNode::InstrumentSourceNode() : InstrumentSourceNode(std::make_unique<instruments::BuiltinSynth>()) {}

InstrumentSourceNode::InstrumentSourceNode(std::unique_ptr<instruments::IInstrument> initial)
    : instrument(std::move(initial)) {
    fillResetEvents(resetEvents_);
}

bool InstrumentSourceNode::prepare(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    if (maxFrames == 0) maxFrames = 4096;
    if (channelCount == 0) channelCount = 2;
    if (rate == 0) rate = 48000;
    // An unchanged format leaves the instrument alone unless it asks to be prepared again.
    if (prepared && maxFrames == maxBlockFrames && channelCount == channels && rate == sampleRate) {
        if (instrument && instrument->needsReprepare()) instrument->prepare(sampleRate, channels, maxBlockFrames);
        return true;
    }
    maxBlockFrames = maxFrames;
    channels = channelCount;
    sampleRate = rate;
    if (instrument) instrument->prepare(sampleRate, channels, maxBlockFrames);
    platform::LARGE_INTEGER frequency{};
    platform::QueryPerformanceFrequency(&frequency);
    // A counter running at 10 MHz with 48000 Hz gives about 208.33 ticks per frame.
    ticksPerSample_ = static_cast<double>(frequency.QuadPart) / static_cast<double>(sampleRate);
    prepared = true;
    return true;
}

// Clearing prepared makes process() deliver no frames and forces the next prepare() through the
// full path, even with the same format.
void InstrumentSourceNode::release() {
    if (instrument) instrument->reset();
    prepared = false;
}

std::int64_t InstrumentSourceNode::readCounter() const {
    if (counter != nullptr) return counter();
    platform::LARGE_INTEGER now{};
    platform::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

std::uint32_t InstrumentSourceNode::collectEvents(std::uint32_t frames, bool panicked, std::int64_t now,
                                                  std::uint32_t limit) {
    // After a panic the queued events are dropped, since a release belonging to one of their notes
    // may already be lost.
    if (panicked) {
        ring.discardAll();
        return 0;
    }
    const double nowTicks = static_cast<double>(static_cast<std::uint64_t>(now));
    const double window = static_cast<double>(frames) * ticksPerSample_;
    const double perSample = ticksPerSample_ > 0.0 ? ticksPerSample_ : 1.0;
    std::uint32_t n = 0;
    MidiEvent event;
    // Stopping at the limit leaves the remaining events queued in order for the next block.
    while (n < limit && ring.peek(event)) {
        const double delta = static_cast<double>(static_cast<std::uint64_t>(event.timestamp)) - nowTicks;
        if (delta >= window) break;  // belongs to a later block
        std::uint32_t offset = 0;
        // An event stamped at or before now keeps offset 0. With 480 frames and a window of 100000
        // ticks, one stamped 50000 ticks after now lands on frame 240. The clamp keeps rounding
        // inside the block and relies on frames being at least 1, which process() checks.
        if (delta > 0.0) {
            offset = static_cast<std::uint32_t>(delta / perSample);
            if (offset >= frames - 1) offset = frames - 1;
        }
        blockEvents_[n].sampleOffset = offset;
        blockEvents_[n].event = event;
        ++n;
        ring.pop(event);
    }
    return n;
}

std::uint32_t InstrumentSourceNode::filterEvents(std::uint32_t count, std::int32_t filter) {
    if (filter < 0 || filter > 15) return count;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t status = blockEvents_[i].event.status;
        if (isChannelMessage(status) && static_cast<std::int32_t>(status & 0x0F) != filter) continue;
        // Compacts in place: kept never passes i, so no unread event is overwritten and the order
        // is kept.
        blockEvents_[kept++] = blockEvents_[i];
    }
    return kept;
}

void InstrumentSourceNode::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    (void)inputs;
    (void)inputCount;
    if (!prepared || !instrument || out.data == nullptr) {
        out.frames = 0;
        return;
    }
    const std::uint32_t frames = out.frames;
    if (frames == 0) return;

    const std::int64_t now = readCounter();
    // Taking the panic clears it, so one raised later in this block is handled by the next one.
    const bool panicked = ring.takePanic();
    const std::int32_t filter = channelFilter.load(std::memory_order_relaxed);

    // Decided before collecting: with a reset burst in front, only as many events are taken
    // as fit behind it, and the rest stay queued (a dropped note-off would hang its note).
    bool needReset = resetRequested.exchange(false, std::memory_order_acq_rel) || panicked;
    // Notes started under the old filter could have their note-offs filtered out from now on, so a
    // change silences them.
    if (filter != lastFilter_) {
        lastFilter_ = filter;
        needReset = true;
    }
    const bool isEnabled = enabled.load(std::memory_order_relaxed);
    if (!isEnabled && lastEnabled_) needReset = true;
    lastEnabled_ = isEnabled;

    // With a burst, 256 - 32 = 224 events are taken. A disabled node renders the burst from
    // resetEvents_ alone and needs no room for it.
    const std::uint32_t limit = needReset && isEnabled ? kMaxBlockEvents - kResetEventCount : kMaxBlockEvents;
    std::uint32_t n = filterEvents(collectEvents(frames, panicked, now, limit), filter);

    bool noteOn = false;
    for (std::uint32_t i = 0; i < n && !noteOn; ++i) {
        const MidiEvent& e = blockEvents_[i].event;
        noteOn = (e.status & 0xF0) == 0x90 && e.data2 > 0;
    }
    float level = activity.load(std::memory_order_relaxed);
    if (noteOn) {
        level = 1.0f;
    } else if (level > 0.0f && sampleRate != 0) {
        // The level decays with a time constant of 0.15 s whatever the block size: 480 frames at
        // 48000 Hz multiply it by about 0.936.
        level *= std::exp(-6.6666665f * static_cast<float>(frames) / static_cast<float>(sampleRate));
        if (level < 0.0001f) level = 0.0f;
    }
    activity.store(level, std::memory_order_relaxed);

    const std::uint32_t outChannels = out.channels != 0 ? out.channels : channels;
    if (isEnabled) {
        if (needReset) {
            // The ranges overlap, so the move runs from the last event down; going upwards would
            // overwrite events not yet moved.
            for (std::uint32_t i = n; i > 0; --i) blockEvents_[i - 1 + kResetEventCount] = blockEvents_[i - 1];
            for (std::uint32_t i = 0; i < kResetEventCount; ++i) blockEvents_[i] = resetEvents_[i];
            n += kResetEventCount;
        }
        instrument->render(out.data, frames, blockEvents_, n);
        return;
    }
    // While disabled, events are still taken from the ring but not played, so they do not pile up
    // for the switch-on. The burst is rendered once for its effect on the voices, and its sound is
    // then overwritten with silence.
    if (needReset) instrument->render(out.data, frames, resetEvents_, kResetEventCount);
    for (std::size_t i = 0, count = static_cast<std::size_t>(outChannels) * frames; i < count; ++i) out.data[i] = 0.0f;
}

}  // namespace kova
