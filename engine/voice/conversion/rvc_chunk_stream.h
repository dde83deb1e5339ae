// The exchange between the render thread and the RVC inference worker: a wait-free input ring
// the render thread fills, an output ring the worker fills with converted chunks (each spliced
// onto the end of the previous one), and the start-up delay that makes the converted voice
// trail its input by a fixed number of samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace kova {

// One producer, one consumer; free-running indices.
class alignas(64) SpscRing {
public:
    void allocate(std::uint32_t capacity);  // a power of two
    std::uint32_t write(const float* src, std::uint32_t n);
    std::uint32_t peek(float* dst, std::uint32_t n) const;
    void advance(std::uint32_t n) { readIndex_.store(readIndex_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
    std::uint32_t available() const {
        return writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_acquire);
    }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(data_.size()); }
    void clear();

private:
    std::vector<float> data_;
    std::uint32_t mask_ = 0;
    alignas(64) std::atomic<std::uint32_t> writeIndex_{0};
    alignas(64) std::atomic<std::uint32_t> readIndex_{0};
};

class alignas(64) RvcChunkStream {
public:
    // startDelay: zeros the render side outputs before it reads the output ring.
    RvcChunkStream(std::uint32_t chunk, std::uint32_t overlap, std::uint32_t minCapacity, std::uint32_t prefill,
                   std::uint32_t startDelay);

    // Render thread. Never blocks, never allocates.
    void pushInput(const float* in, std::uint32_t frames);
    void pull(float* out, std::uint32_t frames);

    // Worker side.
    void releaseConsumed();
    // Copies the next whole input chunk into dst; false when fewer than `chunk` samples wait.
    bool takeChunk(float* dst);
    void push(const float* chunkSamples);
    void dropSplice();
    // Drops the whole chunks waiting; returns how many (the caller queues silence for each).
    std::uint32_t dropQueuedInput();

    // Only while neither side runs.
    void reset();
    void setStartDelay(std::uint32_t startDelay);

    std::uint32_t chunk() const { return chunk_; }
    std::uint32_t overlap() const { return overlap_; }
    std::uint32_t prefill() const { return prefill_; }
    std::uint32_t startDelay() const { return startDelay_; }
    bool primed() const { return primed_; }
    std::uint32_t queuedOutput() const { return outputRing_.available(); }
    std::uint32_t queuedInput() const { return inputRing_.available(); }

    std::atomic<std::uint64_t> underrunTotal{0};
    std::atomic<std::uint64_t> overrun{0};
    std::atomic<std::uint64_t> startupSilence{0};
    std::atomic<std::uint64_t> steadyUnderrun{0};

private:
    std::uint32_t chunk_, overlap_, prefill_, startDelay_;
    SpscRing inputRing_, outputRing_;
    std::vector<float> tail_, fade_, scratch_;
    bool hasTail_ = false;
    std::uint32_t pendingConsume_ = 0;
    // Render side: zeros still to output before reading, and output samples owed after an
    // underrun (skipped when they arrive, so the delay never grows).
    bool primed_ = false;
    std::uint32_t startRemaining_ = 0;
    std::uint64_t owed_ = 0;
};

}  // namespace kova
