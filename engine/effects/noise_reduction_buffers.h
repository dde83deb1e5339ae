// The noise-reduction effect's fixed-size buffers: sample rings that align the backend's
// output with the dry signal, and the queue that lets identical channels reuse channel 0's
// frames. Sized at prepare; reads and writes never allocate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kova {

class SampleRing {
public:
    // Capacity `capacity`, holding `prefill` zeros already.
    void reset(std::uint32_t capacity, std::uint32_t prefill) {
        buffer_.assign(capacity, 0.0f);
        read_ = 0;
        count_ = std::min(prefill, capacity);
    }
    // Stores what fits; the rest is dropped.
    void write(const float* in, std::uint32_t n) {
        const auto capacity = static_cast<std::uint32_t>(buffer_.size());
        n = std::min(n, capacity - count_);
        std::uint32_t at = (read_ + count_) % std::max(capacity, 1u);
        for (std::uint32_t done = 0; done < n;) {
            const std::uint32_t run = std::min(n - done, capacity - at);
            std::memcpy(buffer_.data() + at, in + done, sizeof(float) * run);
            done += run;
            at = at + run == capacity ? 0 : at + run;
        }
        count_ += n;
    }
    // Writes `n` copies of `value`, as far as they fit.
    void fill(float value, std::uint32_t n) {
        const auto capacity = static_cast<std::uint32_t>(buffer_.size());
        n = std::min(n, capacity - count_);
        std::uint32_t at = (read_ + count_) % std::max(capacity, 1u);
        for (std::uint32_t i = 0; i < n; ++i) {
            buffer_[at] = value;
            if (++at == capacity) at = 0;
        }
        count_ += n;
    }
    // Reads `n` samples; what the ring does not hold reads as zeros.
    void read(float* out, std::uint32_t n) {
        const auto capacity = static_cast<std::uint32_t>(buffer_.size());
        const std::uint32_t have = std::min(n, count_);
        for (std::uint32_t done = 0; done < have;) {
            const std::uint32_t run = std::min(have - done, capacity - read_);
            std::memcpy(out + done, buffer_.data() + read_, sizeof(float) * run);
            done += run;
            read_ = read_ + run == capacity ? 0 : read_ + run;
        }
        count_ -= have;
        if (have < n) std::memset(out + have, 0, sizeof(float) * (n - have));
    }
    std::uint32_t count() const { return count_; }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(buffer_.size()); }

private:
    std::vector<float> buffer_;
    std::uint32_t read_ = 0;
    std::uint32_t count_ = 0;
};

// Channel 0's frame results of the current block, for linked channels to take in order.
class NrFrameQueue {
public:
    void reset(std::uint32_t capacity, std::uint32_t frameSize) {
        frameSize_ = frameSize;
        frames_.assign(static_cast<std::size_t>(capacity) * frameSize, 0.0f);
        voice_.assign(capacity, 0.0f);
        success_.assign(capacity, 1.0f);
        count = 0;
        readIndex = 0;
    }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(voice_.size()); }
    void append(const float* frame, float voice, bool success) {
        if (count >= capacity()) return;
        std::memcpy(frames_.data() + static_cast<std::size_t>(count) * frameSize_, frame, sizeof(float) * frameSize_);
        voice_[count] = voice;
        success_[count] = success ? 1.0f : 0.0f;
        ++count;
    }
    const float* frame(std::uint32_t i) const { return frames_.data() + static_cast<std::size_t>(i) * frameSize_; }
    float voice(std::uint32_t i) const { return voice_[i]; }
    float success(std::uint32_t i) const { return success_[i]; }

    std::uint32_t count = 0;      // written by channel 0
    std::uint32_t readIndex = 0;  // used by the other channels

private:
    std::uint32_t frameSize_ = 0;
    std::vector<float> frames_;
    std::vector<float> voice_;
    std::vector<float> success_;
};

}  // namespace kova
