// A single-producer, single-consumer ring of bytes without locks, between a capture
// device's thread (the producer) and the render thread (the consumer). The counters run
// free and wrap at 2^32; unread bytes are writeCount - readCount.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova {

class alignas(64) ByteRing {
public:
    ByteRing() = default;
    // `capacity` must be a power of two; the storage stays owned by the caller.
    ByteRing(std::uint8_t* storage, std::uint32_t capacityBytes) { attach(storage, capacityBytes); }
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    // Points the ring at new storage and empties it. Neither side may run meanwhile.
    void attach(std::uint8_t* storage, std::uint32_t capacityBytes);

    // Consumer: copies up to maxBytes unread bytes into dst and consumes them.
    std::uint32_t read(std::uint8_t* dst, std::uint32_t maxBytes);

    // Producer: appends as much of src as fits; returns the bytes written.
    std::uint32_t write(const std::uint8_t* src, std::uint32_t bytes);

    std::uint32_t unreadBytes() const {
        return writeCount.load(std::memory_order_acquire) - readCount.load(std::memory_order_acquire);
    }

    std::uint8_t* data = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t mask = 0;
    // Written only by the producer.
    alignas(64) std::atomic<std::uint32_t> writeCount{0};
    // Written only by the consumer (or the backlog trim while the consumer is parked).
    alignas(64) std::atomic<std::uint32_t> readCount{0};
};

}  // namespace kova
