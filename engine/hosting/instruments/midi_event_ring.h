// MIDI short messages as they travel from an input device to an instrument, and the
// lock-free single-producer single-consumer queue between the two.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova {

// One short message. The first 32-bit word holds status, data1 and data2 in its low three
// bytes (little-endian), so readers that only want the bytes can take that word.
struct MidiEvent {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t reserved = 0;
    std::uint32_t padding = 0;
    std::int64_t timestamp = 0;  // QueryPerformanceCounter at arrival; compared as unsigned
};
static_assert(sizeof(MidiEvent) == 16, "MIDI events are 16 bytes");

// A message placed at a frame offset inside one audio block.
struct BlockMidiEvent {
    std::uint32_t sampleOffset = 0;
    MidiEvent event;
};

// A message whose loss would leave a note sounding: note-off, note-on with velocity 0,
// all sound off, all notes off, sustain pedal up.
bool isReleaseEvent(const MidiEvent& event);

// Fixed capacity, never allocates, never blocks. Indices run free and are used modulo the
// capacity; the fill level is writeIndex - readIndex in 32-bit arithmetic.
class MidiEventRing {
public:
    static constexpr std::uint32_t kCapacity = 1024;
    static constexpr std::uint32_t kHighWater = 896;  // above this only releases are admitted

    MidiEventRing() = default;
    MidiEventRing(const MidiEventRing&) = delete;
    MidiEventRing& operator=(const MidiEventRing&) = delete;

    // Producer. Ordinary events fill the ring up to the high-water mark; the rest is kept
    // for releases, and a release that finds the ring full raises panic instead.
    // True when stored.
    bool push(const MidiEvent& event);
    // Producer side (device lost, a release lost): the consumer silences everything.
    void raisePanic() { panic_.store(true, std::memory_order_release); }

    // Consumer.
    bool takePanic() { return panic_.exchange(false, std::memory_order_acq_rel); }
    bool peek(MidiEvent& out) const;
    bool pop(MidiEvent& out);
    void discardAll();
    std::uint32_t size() const;

    std::uint32_t writeIndex() const { return writeIndex_.load(std::memory_order_acquire); }
    std::uint32_t readIndex() const { return readIndex_.load(std::memory_order_acquire); }
    // For tests of the index wrap: only while neither side runs.
    void setIndicesForTesting(std::uint32_t write, std::uint32_t read);

private:
    MidiEvent events_[kCapacity];
    std::atomic<std::uint32_t> writeIndex_{0};
    std::atomic<bool> panic_{false};
    // Away from the producer's fields so the two sides do not share a cache line.
    alignas(64) std::atomic<std::uint32_t> readIndex_{0};
};

}  // namespace kova
