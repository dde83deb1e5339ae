/*
 * Moves bytes between a caller's buffers and a ring whose storage the caller owns. The writer
 * copies first and then releases writeCount, which the reader acquires before touching the bytes;
 * readCount hands free space back the same way. The counters are masked only to find an offset, so
 * a full ring and an empty one stay distinct.
 */
#include "engine/driver/byte_ring.h"

#include <cstring>

namespace kova {

void ByteRing::attach(std::uint8_t* storage, std::uint32_t capacityBytes) {
    data = storage;
    capacity = capacityBytes;
    // For a power of two, count & mask equals count % capacity.
    mask = capacityBytes ? capacityBytes - 1 : 0;
    writeCount.store(0, std::memory_order_relaxed);
    readCount.store(0, std::memory_order_relaxed);
}

std::uint32_t ByteRing::read(std::uint8_t* dst, std::uint32_t maxBytes) {
    const std::uint32_t written = writeCount.load(std::memory_order_acquire);
    const std::uint32_t consumed = readCount.load(std::memory_order_relaxed);
    // Unsigned subtraction survives the counter wrap: written 5 and consumed 4294967290 give 11
    // unread bytes.
    std::uint32_t n = written - consumed;
    if (n > capacity) n = capacity;  // never past the storage, even if the counters were disturbed
    if (n > maxBytes) n = maxBytes;
    if (n == 0) return 0;
    const std::uint32_t offset = consumed & mask;
    const std::uint32_t first = capacity - offset;
    // A span crossing the end is copied in two parts, the second from the start of the storage.
    if (first < n) {
        std::memcpy(dst, data + offset, first);
        std::memcpy(dst + first, data, n - first);
    } else {
        std::memcpy(dst, data + offset, n);
    }
    readCount.store(consumed + n, std::memory_order_release);
    return n;
}

std::uint32_t ByteRing::write(const std::uint8_t* src, std::uint32_t bytes) {
    const std::uint32_t written = writeCount.load(std::memory_order_relaxed);
    const std::uint32_t consumed = readCount.load(std::memory_order_acquire);
    const std::uint32_t free = capacity - (written - consumed);
    const std::uint32_t n = bytes < free ? bytes : free;
    if (n == 0) return 0;
    const std::uint32_t offset = written & mask;
    const std::uint32_t first = capacity - offset;
    if (first < n) {
        std::memcpy(data + offset, src, first);
        std::memcpy(data, src + first, n - first);
    } else {
        std::memcpy(data + offset, src, n);
    }
    writeCount.store(written + n, std::memory_order_release);
    return n;
}

}  // namespace kova
