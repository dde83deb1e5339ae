/*
 * Carries audio between a render thread and a slower worker through two lock-free rings. Input is
 * pushed in blocks of any length and taken out in whole chunks; a converted chunk is bent at its
 * start to meet the end of the previous one, then queued for the render side to pull. After a
 * fixed run of start-up zeros, a late output sample is replaced by a zero and skipped when it
 * arrives, so the delay stays constant.
 */
#include "engine/voice/conversion/rvc_chunk_stream.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kova {

void SpscRing::allocate(std::uint32_t capacity) {
    data_.assign(capacity, 0.0f);
    // Works as a modulo only because the capacity is a power of two.
    mask_ = capacity - 1;
    writeIndex_.store(0);
    readIndex_.store(0);
}

// Stores what fits and returns that count, so the newest samples are the ones lost. A null src
// writes zeros.
std::uint32_t SpscRing::write(const float* src, std::uint32_t n) {
    const std::uint32_t w = writeIndex_.load(std::memory_order_relaxed);
    // The indices run freely and wrap at 2^32; unsigned subtraction still gives the fill, e.g. 5 -
    // 4294967290 = 11.
    const std::uint32_t free = capacity() - (w - readIndex_.load(std::memory_order_acquire));
    const std::uint32_t m = std::min(free, n);
    for (std::uint32_t i = 0; i < m; ++i) data_[(w + i) & mask_] = src ? src[i] : 0.0f;
    // Published after the samples are stored, so a reader that sees the new index also sees the
    // data.
    writeIndex_.store(w + m, std::memory_order_release);
    return m;
}

// Copies without consuming; the space is freed only by a later advance.
std::uint32_t SpscRing::peek(float* dst, std::uint32_t n) const {
    const std::uint32_t r = readIndex_.load(std::memory_order_relaxed);
    const std::uint32_t m = std::min(writeIndex_.load(std::memory_order_acquire) - r, n);
    for (std::uint32_t i = 0; i < m; ++i) dst[i] = data_[(r + i) & mask_];
    return m;
}

// Writes both indices, which otherwise belong to one side each, so neither side may be running.
void SpscRing::clear() {
    writeIndex_.store(0);
    readIndex_.store(0);
    std::fill(data_.begin(), data_.end(), 0.0f);
}

RvcChunkStream::RvcChunkStream(std::uint32_t chunk, std::uint32_t overlap, std::uint32_t minCapacity,
                               std::uint32_t prefill, std::uint32_t startDelay)
    : chunk_(std::max<std::uint32_t>(chunk, 1)) {
    // The overlap must stay below the chunk, since push corrects and keeps that many samples of
    // one chunk.
    overlap_ = overlap < chunk_ ? overlap : chunk_ / 2;
    std::uint32_t capacity = 1;
    while (capacity < std::max(minCapacity, 2 * chunk_)) capacity <<= 1;
    // At least two chunks, rounded up to a power of two: a chunk of 9600 needs 19200 and gets
    // 32768.
    inputRing_.allocate(capacity);
    outputRing_.allocate(capacity);
    prefill_ = std::min(capacity / 2, prefill);
    startDelay_ = std::min(capacity / 2, startDelay);
    tail_.assign(overlap_, 0.0f);
    fade_.resize(overlap_);
    // The fade is a squared cosine from 1 at the first sample to 0 at the last.
    const double s = overlap_ < 2 ? 1.0 : 1.0 / (overlap_ - 1);
    for (std::uint32_t i = 0; i < overlap_; ++i) {
        const double c = std::cos(i * s * std::numbers::pi / 2.0);
        fade_[i] = static_cast<float>(c * c);
    }
    scratch_.assign(chunk_, 0.0f);
    reset();
}

void RvcChunkStream::pushInput(const float* in, std::uint32_t frames) {
    const std::uint32_t written = inputRing_.write(in, frames);
    if (written < frames) overrun.fetch_add(frames - written, std::memory_order_relaxed);
}

void RvcChunkStream::pull(float* out, std::uint32_t frames) {
    std::uint32_t done = 0;
    if (!primed_) {
        const std::uint32_t zeros = std::min(startRemaining_, frames);
        std::fill(out, out + zeros, 0.0f);
        startRemaining_ -= zeros;
        startupSilence.fetch_add(zeros, std::memory_order_relaxed);
        underrunTotal.fetch_add(zeros, std::memory_order_relaxed);
        done = zeros;
        if (startRemaining_ == 0) primed_ = true;
    }
    if (done == frames) return;
    // Late samples whose place was already filled with zeros are thrown away first. With 480
    // wanted and 300 queued, 180 zeros go out and the next 180 samples to arrive are skipped.
    while (owed_ > 0) {
        const std::uint32_t skip = static_cast<std::uint32_t>(std::min<std::uint64_t>(owed_, outputRing_.available()));
        if (skip == 0) break;
        outputRing_.advance(skip);
        owed_ -= skip;
    }
    std::uint32_t got = 0;
    if (owed_ == 0) {
        got = outputRing_.peek(out + done, frames - done);
        outputRing_.advance(got);
    }
    const std::uint32_t missing = frames - done - got;
    if (missing > 0) {
        std::fill(out + done + got, out + frames, 0.0f);
        owed_ += missing;
        underrunTotal.fetch_add(missing, std::memory_order_relaxed);
        steadyUnderrun.fetch_add(missing, std::memory_order_relaxed);
    }
}

void RvcChunkStream::releaseConsumed() {
    if (pendingConsume_ == 0) return;
    inputRing_.advance(pendingConsume_);
    pendingConsume_ = 0;
}

// The chunk stays in the input ring until push, releaseConsumed or the next take, so queuedInput
// still counts it while it is being converted.
bool RvcChunkStream::takeChunk(float* dst) {
    releaseConsumed();
    if (inputRing_.available() < chunk_) return false;
    if (inputRing_.peek(dst, chunk_) < chunk_) return false;
    pendingConsume_ = chunk_;
    return true;
}

void RvcChunkStream::push(const float* chunkSamples) {
    if (!hasTail_ || overlap_ == 0) {
        std::copy(chunkSamples, chunkSamples + chunk_, scratch_.begin());
    } else {
        const float last = tail_[overlap_ - 1];
        const float slope = overlap_ < 2 ? 0.0f : std::clamp(tail_[overlap_ - 1] - tail_[overlap_ - 2], -0.25f, 0.25f);
        // Offset that puts the first sample where the old tail was heading. A tail ending 0.10,
        // 0.12 and a chunk starting at 0.30 give 0.12 + 0.02 - 0.30 = -0.16, so the chunk starts
        // at 0.14.
        const float delta = last + slope - chunkSamples[0];
        for (std::uint32_t i = 0; i < chunk_; ++i) scratch_[i] = chunkSamples[i] + (i < overlap_ ? fade_[i] * delta : 0.0f);
    }
    const std::uint32_t written = outputRing_.write(scratch_.data(), chunk_);
    if (written < chunk_) overrun.fetch_add(chunk_ - written, std::memory_order_relaxed);
    if (pendingConsume_ != 0) {
        inputRing_.advance(std::min(chunk_, pendingConsume_));
        pendingConsume_ = 0;
    }
    // Taken from the corrected samples, because those are what the listener hears before the next
    // chunk.
    std::copy(scratch_.end() - overlap_, scratch_.end(), tail_.begin());
    hasTail_ = true;
}

void RvcChunkStream::dropSplice() {
    hasTail_ = false;
    std::fill(tail_.begin(), tail_.end(), 0.0f);
}

std::uint32_t RvcChunkStream::dropQueuedInput() {
    // Without this, a chunk already taken would be counted as dropped too.
    releaseConsumed();
    std::uint32_t dropped = 0;
    // A partial chunk stays queued: 20000 samples with a chunk of 9600 return 2 and leave 800.
    for (; inputRing_.available() >= chunk_; ++dropped) inputRing_.advance(chunk_);
    return dropped;
}

void RvcChunkStream::reset() {
    inputRing_.clear();
    outputRing_.clear();
    std::fill(tail_.begin(), tail_.end(), 0.0f);
    std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    hasTail_ = false;
    pendingConsume_ = 0;
    underrunTotal = 0;
    overrun = 0;
    startupSilence = 0;
    steadyUnderrun = 0;
    startRemaining_ = startDelay_;
    primed_ = startDelay_ == 0;
    owed_ = 0;
}

void RvcChunkStream::setStartDelay(std::uint32_t startDelay) {
    startDelay_ = std::min(outputRing_.capacity() / 2, startDelay);
    // The delay is counted from the start of the stream, so a new value discards queued audio and
    // clears the counters.
    reset();
}

}  // namespace kova
