// Programme loudness after ITU-R BS.1770 (K-weighting, 400 ms momentary and 3 s
// short-term windows, gated integrated loudness), EBU loudness range and 4x true peak.
// Fed by the render thread; read from any thread without locks through a sequence counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/dsp/level_histogram.h"

namespace kova {

// K-weighting coefficients and both channels' filter state and energy sums, as one stereo run
// carries them.
struct StereoWeighing {
    double b[5];
    double a[5];
    double left[4];
    double right[4];
    double leftSum;
    double rightSum;
};

struct LoudnessReading {
    float momentary;      // LUFS
    float shortTerm;      // LUFS
    float integrated;     // LUFS
    float loudnessRange;  // LU
    float truePeak;       // dBTP
    float seconds;        // measured time since the last reset
};

class LoudnessMeter {
public:
    static constexpr std::uint32_t kSampleRate = 48000;
    static constexpr std::uint32_t kMaxChannels = 8;
    static constexpr std::uint32_t kBlockSize = 4800;      // 100 ms
    static constexpr std::uint32_t kRingBlocks = 36000;    // one hour of blocks
    static constexpr std::uint32_t kPeakTaps = 12;         // taps per true-peak phase
    static constexpr std::uint32_t kPeakPhases = 4;

    LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Render thread (or while it is parked).
    void configure(std::uint32_t channels);
    void feed(const float* interleaved, std::uint32_t frames);
    void feedSilence(std::uint32_t frames);
    // The same as first.feed(firstIn, frames) and second.feed(secondIn, frames), to the bit;
    // two stereo meters share one pass, their K-weighting one recursion.
    static void feedPair(LoudnessMeter& first, const float* firstIn, LoudnessMeter& second, const float* secondIn,
                         std::uint32_t frames);
    // Whether feedPair takes the two meters in one pass.
    bool pairsWith(const LoudnessMeter& other) const;

    // Any thread.
    void requestReset() { resetRequested_.store(1, std::memory_order_release); }
    LoudnessReading read() const;

    std::uint32_t inputChannels() const { return inputChannels_; }
    std::uint32_t measuredChannels() const { return channels_; }
    double weight(std::uint32_t channel) const { return channel < kMaxChannels ? weights_[channel] : 0.0; }

    // Test hooks: hold the sequence odd as a writer in the middle of an update would.
    void beginWriteForTesting() { sequence_.fetch_add(1, std::memory_order_acq_rel); }
    void endWriteForTesting() { sequence_.fetch_add(1, std::memory_order_acq_rel); }

private:
    void takeReset();
    void finishBlock();
    void clearGatedWindows();
    double energyAt(std::uint64_t block) const;
    double windowMean(std::uint64_t lastBlock, std::uint32_t blocks) const;
    void dropWindowsBefore(std::uint64_t blocks);
    void computeReading(std::uint64_t blocks, LoudnessReading& reading) const;
    void storeTruePeak(double peak);
    double channelTruePeak(const float* in, std::uint32_t frames, std::uint32_t stride, std::uint32_t channel,
                           std::uint32_t startIndex);
    void weighChannel(const float* in, std::uint32_t run, std::uint32_t stride, std::uint32_t channel);
    // True peak, K-weighting and block energies of a stereo feed in one pass.
    void feedStereo(const float* in, std::uint32_t frames, std::uint32_t stride);
    // The 11 samples before the next feed, from the interpolator's history, as doubles.
    void loadStereoLead(double* left, double* right) const;
    // The interpolator's history after a stereo feed of `frames` frames.
    void keepStereoHistory(const float* in, std::uint32_t frames, std::uint32_t stride);

    std::uint32_t sampleRate_ = kSampleRate;
    std::uint32_t inputChannels_ = 2;
    std::uint32_t channels_ = 2;
    std::uint32_t blockSize_ = kBlockSize;

    double b_[5] = {};
    double a_[5] = {};
    double filterState_[kMaxChannels][4] = {};
    double weights_[kMaxChannels] = {};
    double channelSums_[kMaxChannels] = {};
    std::uint32_t samplesInBlock_ = 0;

    // Written by the render thread, read by readers under the sequence counter.
    std::unique_ptr<double[]> blockEnergy_;
    std::atomic<std::uint64_t> blockCount_{0};
    std::atomic<std::uint64_t> sequence_{0};
    // Every momentary and short-term window of the gated span at or above the absolute
    // gate, kept as the blocks come so that a reading does not walk the span; `...Oldest_`
    // is the last block of the oldest window each still holds.
    LevelHistogram momentaryLevels_;
    LevelHistogram shortTermLevels_;
    std::uint64_t momentaryOldest_ = 0;
    std::uint64_t shortTermOldest_ = 0;

    // peakFilter_[j][p]: phase p's tap for the j-th oldest of the last 12 samples, so the
    // four phases of one sample sit together.
    double peakFilter_[kPeakTaps][kPeakPhases] = {};
    // Each channel's last 12 samples, stored twice so the newest 12 are always contiguous.
    float peakHistory_[kMaxChannels][2 * kPeakTaps] = {};
    std::uint32_t historyIndex_ = kPeakTaps - 1;
    std::atomic<float> truePeakDb_{-120.0f};

    std::atomic<std::uint32_t> resetRequested_{0};
};

}  // namespace kova
