/*
 * Passes events from one producer to one consumer through two free-running indices, each normally
 * stored by its own side only. A release store of an index publishes the slots behind it to the
 * other side's acquire load.
 */
#include "engine/hosting/instruments/midi_event_ring.h"

namespace kova {

bool isReleaseEvent(const MidiEvent& event) {
    const unsigned kind = event.status & 0xF0u;
    if (kind == 0x80u) return true;
    if (kind == 0x90u) return event.data2 == 0;
    if (kind == 0xB0u) {
        if (event.data1 == 120 || event.data1 == 123) return true;
        return event.data1 == 64 && event.data2 < 64;
    }
    return false;
}

bool MidiEventRing::push(const MidiEvent& event) {
    const std::uint32_t write = writeIndex_.load(std::memory_order_relaxed);
    // Unsigned subtraction survives the index wrap: write 2 and read 0xFFFFFFFE give 4 queued.
    const std::uint32_t queued = write - readIndex_.load(std::memory_order_acquire);
    const bool release = isReleaseEvent(event);
    if (queued >= kCapacity) {
        if (release) raisePanic();
        return false;
    }
    // From 896 queued events on, the last 128 slots take releases only.
    if (queued >= kHighWater && !release) return false;
    events_[write & (kCapacity - 1)] = event;
    // Stored after the event, so the consumer cannot see the index before the data.
    writeIndex_.store(write + 1, std::memory_order_release);
    return true;
}

bool MidiEventRing::peek(MidiEvent& out) const {
    const std::uint32_t read = readIndex_.load(std::memory_order_relaxed);
    if (read == writeIndex_.load(std::memory_order_acquire)) return false;
    out = events_[read & (kCapacity - 1)];
    return true;
}

bool MidiEventRing::pop(MidiEvent& out) {
    if (!peek(out)) return false;
    readIndex_.store(readIndex_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return true;
}

void MidiEventRing::discardAll() {
    // Consumer only; events pushed after the write index is loaded stay queued.
    readIndex_.store(writeIndex_.load(std::memory_order_acquire), std::memory_order_release);
}

std::uint32_t MidiEventRing::size() const {
    return writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_acquire);
}

void MidiEventRing::setIndicesForTesting(std::uint32_t write, std::uint32_t read) {
    writeIndex_.store(write, std::memory_order_release);
    readIndex_.store(read, std::memory_order_release);
}

}  // namespace kova
