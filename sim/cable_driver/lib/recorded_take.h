// What a cable's recording side gave a recording, kept in memory a second at a time: a long
// take never moves what it already holds (growing one vector would copy it all under the
// driver's mutex and stop every cable's clock meanwhile), and each second's room is taken
// when the take reaches it, so only what was recorded is ever touched.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova::sim {

class RecordedTake {
public:
    // At most half an hour of a format; what comes after is not kept.
    static constexpr std::size_t kLongestSeconds = 30 * 60;

    // Starts over for `rate` frames of `channels` samples a second.
    void reset(std::uint32_t rate, std::uint32_t channels) {
        chunks_.clear();
        size_ = 0;
        chunkSamples_ = static_cast<std::size_t>(rate) * channels;
        limit_ = chunkSamples_ * kLongestSeconds;
        if (chunkSamples_ == 0) return;
        chunks_.reserve(kLongestSeconds);
        openChunk();
    }
    // Appends up to the limit; returns the samples kept.
    std::size_t append(const float* samples, std::size_t count) {
        if (chunkSamples_ == 0) return 0;
        count = std::min(count, limit_ - size_);
        std::size_t done = 0;
        while (done < count) {
            if (chunks_.back().size() == chunkSamples_) openChunk();
            std::vector<float>& chunk = chunks_.back();
            const std::size_t n = std::min(count - done, chunkSamples_ - chunk.size());
            chunk.insert(chunk.end(), samples + done, samples + done + n);
            done += n;
        }
        size_ += count;
        return count;
    }
    std::size_t size() const { return size_; }
    std::vector<float> joined() const {
        std::vector<float> all;
        all.reserve(size_);
        for (const std::vector<float>& chunk : chunks_) all.insert(all.end(), chunk.begin(), chunk.end());
        return all;
    }

private:
    void openChunk() {
        chunks_.emplace_back();
        chunks_.back().reserve(chunkSamples_);
    }

    std::vector<std::vector<float>> chunks_;
    std::size_t size_ = 0;
    std::size_t chunkSamples_ = 0;
    std::size_t limit_ = 0;
};

}  // namespace kova::sim
