// Signal path of the brick-wall limiter, apart from the effect interface: band-limited
// sample and true-peak detection, lookahead minimum, release and two moving averages, the
// delayed signal times the gain, and the final clip at the delayed ceiling.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kova {

// The block's parameter values as the effect holds them (dB, ms, toggle >= 0.5 is on).
struct LimiterSettings {
    float ceilingDb = -1.0f;
    float releaseMs = 110.0f;
    float truePeak = 1.0f;
    float driveDb = 0.0f;
};

class LimiterDsp {
public:
    static constexpr std::uint32_t kMaxChannels = 10;
    static constexpr std::uint32_t kBandTaps = 97;
    static constexpr std::uint32_t kBandCentre = 48;  // the band-limit filter's delay
    static constexpr std::uint32_t kPhases = 8;
    static constexpr std::uint32_t kPhaseTaps = 40;
    static constexpr float kMinLookaheadMs = 0.5f;
    static constexpr float kMaxLookaheadMs = 5.0f;

    LimiterDsp();

    // 0 channels means 2 and more than 10 means 10; rate 0 means 48000; block 0 means 4096.
    // A prepare of the same format only applies a new lookahead and keeps the running gain.
    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate, float lookaheadMs);
    void release();
    // Clears the signal state; the next block starts ceiling and drive at their targets.
    void reset();
    void setLookahead(std::uint32_t samples);

    // Interleaved blocks with `channels` samples per frame; `out` may be `in`. Channels beyond
    // the prepared count pass through undelayed.
    void process(float* out, const float* in, std::uint32_t frames, std::uint32_t channels,
                 const LimiterSettings& settings);

    // Lookahead plus the band-limit filter's delay.
    std::int32_t latencySamples() const { return static_cast<std::int32_t>(lookahead_ + kBandCentre); }
    // Gain reduction of the last block in dB (0 or positive); read by the control side.
    float gainReductionDb() const { return gainReductionDb_.load(std::memory_order_relaxed); }
    void clearGainReduction() { gainReductionDb_.store(0.0f, std::memory_order_relaxed); }

    // Switches to the plain SSE2 (or scalar) kernels that processors without AVX2 run.
    void useBaselineKernels();

    bool isPrepared() const { return prepared_; }
    std::uint32_t preparedChannels() const { return channels_; }

    // The designed filter tables (exposed for tests of the design).
    const std::array<float, kBandTaps>& bandTaps() const { return band_; }
    const std::array<float, kPhases * kPhaseTaps>& truePeakTaps() const { return truePeakTaps_; }

private:
    struct DelayLine {
        std::vector<float> buffer;
        std::uint32_t mask = 0;
        std::uint32_t write = 0;
        std::uint32_t delay = 0;
        std::uint32_t maxDelay = 0;

        void allocate(std::uint32_t capacityAtLeast);
        void free();
        void clear();
        void setDelay(std::uint32_t samples) { delay = samples < maxDelay ? samples : maxDelay; }
        // Stores the value, answers the one pushed `delay` pushes earlier.
        float push(float value) {
            if (delay == 0) {
                buffer[write] = value;
                write = (write + 1) & mask;
                return value;
            }
            // Read before the write, so a delay equal to the capacity still reads the oldest value.
            const float old = buffer[(write - delay) & mask];
            buffer[write] = value;
            write = (write + 1) & mask;
            return old;
        }
    };

    struct BoxFilter {
        std::vector<float> ring;
        std::uint32_t length = 1;
        std::uint32_t pos = 0;
        double sum = 1.0;
        double reciprocal = 1.0;

        void allocate(std::uint32_t capacity);
        void fill(std::uint32_t newLength, float value);
        void resum();
        float push(float value) {
            sum += static_cast<double>(value) - static_cast<double>(ring[pos]);
            ring[pos] = value;
            if (++pos == length) pos = 0;
            return static_cast<float>(sum * reciprocal);
        }
    };

    // Frames per pass of the two-pass frame loop; lines carry a lane group of slack at the end.
    static constexpr std::uint32_t kChunk = 64;
    static constexpr std::uint32_t kSlack = 8;
    static constexpr std::uint32_t kBandHistory = kBandTaps - 1;
    static constexpr std::uint32_t kPeakHistory = kPhaseTaps - 1;

    struct Channel {
        // Filter inputs in time order: the history the taps reach back to, then this chunk.
        std::array<float, kBandHistory + kChunk + kSlack> bandLine{};
        std::array<float, kPeakHistory + kChunk + kSlack> peakLine{};
        DelayLine limited;   // band-limited signal
        DelayLine fullBand;  // full-band signal, taken at the filter's centre tap
    };

    // Filter kernels over a chunk, picked for the processor at construction.
    // band: y[f] = sum over k of taps[k] * line[f + k], taps in reversed time order.
    using BandKernel = void (*)(const float* line, const float* taps, std::uint32_t frames, float* y);
    // true peak: peak[f] = max(peak[f], largest |phase output| for frame f), line[kPeakHistory + f] = y[f].
    using PeakKernel = void (*)(const float* line, const float* taps, std::uint32_t frames, float* peak);

    void designFilters();
    void clearSignalState();
    void emptyMinimum();
    void computeTargets(const LimiterSettings& settings);

    BandKernel bandKernel_;
    PeakKernel peakKernel_;
    std::array<float, kBandTaps> band_{};
    std::array<float, kBandTaps> bandReversed_{};
    std::array<float, kPhases * kPhaseTaps> truePeakTaps_{};  // h[8j + p]: phase p, tap j
    bool designed_ = false;

    // Prepared format and derived sizes.
    std::uint32_t channels_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t maxBlockFrames_ = 0;
    float lookaheadMs_ = 0.0f;
    bool prepared_ = false;
    std::uint32_t maxLookahead_ = 0;  // Lmax, 5 ms
    std::uint32_t delayCapacity_ = 0; // D
    std::uint32_t hold10ms_ = 0;      // H
    std::uint32_t lookahead_ = 0;     // L
    std::uint32_t window_ = 0;        // W = H + 1 + L
    std::uint32_t smoothing_ = 1;     // M

    std::array<Channel, kMaxChannels> channel_{};
    DelayLine ceilingDelay_;

    // Sliding minimum of the target gain: a monotonic queue in a ring.
    std::vector<float> minValues_;
    std::vector<std::uint64_t> minStamps_;
    std::uint32_t minHead_ = 0;
    std::uint32_t minCount_ = 0;
    std::uint64_t counter_ = 0;

    BoxFilter box1_;
    BoxFilter box2_;

    // Gain state.
    float releasedGain_ = 1.0f;
    float gain_ = 1.0f;
    float hfEnvelope_ = 0.0f;
    float blend_ = 1.0f;
    std::uint32_t hold_ = 0;
    std::uint32_t holdReset_ = 0;
    float fadeInStep_ = 0.0f;
    float fadeOutStep_ = 1.0f;

    // Parameter smoothing and the values the targets were computed from.
    float ceilingTarget_ = 1.0f;
    float ceiling_ = 1.0f;
    float driveTarget_ = 1.0f;
    float drive_ = 1.0f;
    float releaseCoeff_ = 0.0f;
    float cachedCeilingDb_ = 0.0f;
    float cachedReleaseMs_ = 0.0f;
    float cachedDriveDb_ = 0.0f;
    bool cacheValid_ = false;
    float ceilingCoeff_ = 0.0f;
    float driveCoeff_ = 0.0f;
    float hfCoeff_ = 0.0f;
    bool snap_ = true;

    // Per-chunk working arrays of the two-pass frame loop.
    struct Scratch {
        std::array<float, kChunk> ceiling{};
        std::array<float, kChunk> drive{};
        std::array<float, kChunk + kSlack> samplePeak{};
        std::array<float, kChunk + kSlack> truePeak{};
        std::array<float, kChunk + kSlack> hfPeak{};
        std::array<float, (kChunk + kSlack) * kMaxChannels> limited{};  // channel c at [c * (kChunk + kSlack) + frame]
        std::array<float, (kChunk + kSlack) * kMaxChannels> centre{};
    };
    Scratch scratch_;

    std::atomic<float> gainReductionDb_{0.0f};
};

}  // namespace kova
