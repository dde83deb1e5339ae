/*
 * Measures the loudness and true peak of interleaved float audio. Feeding filters the channels,
 * sums their squares and, at each block's end, lets finishBlock store one energy in a ring and
 * enter the windows ending there in two histograms. Stereo takes a vector path, and feedPair runs
 * two stereo meters through it at once; other layouts go channel by channel. The feeding thread
 * owns the filter state, sums and peak history. read takes no lock: the writer makes sequence_ odd
 * while it changes shared data, and read retries until it sees one even value before and after.
 */
#include "engine/core/dsp/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>


namespace kova {

namespace {

// -70 LUFS as a block energy.
constexpr double kAbsoluteGate = 1.1724653045822981e-7;
// With blocks of 100 ms, 4 blocks are the 400 ms momentary window and 30 the 3 s short-term one.
constexpr std::uint32_t kMomentaryBlocks = 4;
constexpr std::uint32_t kShortTermBlocks = 30;

// Energy 0 would give minus infinity, so callers pass positive energies.
double energyToLufs(double energy) { return 10.0 * std::log10(energy) - 0.691; }

// One NaN or infinity would stay in the recursive filter's state and spoil every later block, so
// such samples count as silence.
float sanitized(float sample) { return std::isfinite(sample) ? sample : 0.0f; }

// The reading of a meter with nothing to report: -120 for the three loudness values and a range of
// 0.
LoudnessReading defaultReading(float truePeak, float seconds) {
    return LoudnessReading{-120.0f, -120.0f, -120.0f, 0.0f, truePeak, seconds};
}

}  // namespace

// A new meter is ready for stereo without a call to configure.
LoudnessMeter::LoudnessMeter() { configure(2); }

// Derives the filters from sampleRate_ and starts the measurement over. The coefficients, weights
// and filter state are written without any synchronisation, so this must not overlap a feed. The
// ring is allocated once and keeps its old energies later on; a block count of 0 hides them,
// because a window takes no more blocks than have been counted.
void LoudnessMeter::configure(std::uint32_t channels) {
    if (!blockEnergy_) {
        blockEnergy_ = std::make_unique<double[]>(kRingBlocks);  // value-initialised: all 0.0
    }
    // The input's channel count stays the stride between frames even when fewer channels are
    // measured: those past kMaxChannels are stepped over. 0 counts as 1.
    inputChannels_ = std::max(channels, 1u);
    channels_ = std::min(inputChannels_, kMaxChannels);

    const double fs = static_cast<double>(sampleRate_);
    const double pi = std::numbers::pi;

    // Stage 1: high shelf.
    double shelfB[3];
    double shelfA[3];
    {
        const double f0 = 1681.974450955533;
        const double vh = 1.5848647011308556;
        const double vb = 1.2587209302325617;
        const double q = 0.7071752369554196;
        // tan() prewarps the corner so that it stays at f0 after the bilinear transform, whatever
        // the sample rate.
        const double k = std::tan(pi * f0 / fs);
        const double d = 1.0 + k / q + k * k;
        // Dividing by d makes shelfA[0] equal 1. The shelf's gain is 1 at DC and vh, about 4 dB,
        // at half the sample rate.
        shelfB[0] = (vh + vb * k / q + k * k) / d;
        shelfB[1] = 2.0 * (k * k - vh) / d;
        shelfB[2] = (vh - vb * k / q + k * k) / d;
        shelfA[0] = 1.0;
        shelfA[1] = 2.0 * (k * k - 1.0) / d;
        shelfA[2] = (1.0 - k / q + k * k) / d;
    }
    // Stage 2: high pass.
    double passB[3] = {1.0, -2.0, 1.0};
    // The numerator 1, -2, 1 adds up to 0, so a constant offset in the input does not count as
    // loudness.
    double passA[3];
    {
        const double f0 = 38.13547087602444;
        const double q = 0.5003270373238773;
        const double k = std::tan(pi * f0 / fs);
        const double d = 1.0 + k / q + k * k;
        passA[0] = 1.0;
        passA[1] = 2.0 * (k * k - 1.0) / d;
        passA[2] = (1.0 - k / q + k * k) / d;
    }
    for (int i = 0; i < 5; ++i) {
        b_[i] = 0.0;
        a_[i] = 0.0;
    }
    // Multiplies the two stages' polynomials into one fourth-order filter, so each channel needs
    // one recursion with four state values. For example, a_[2] becomes shelfA[0] * passA[2] +
    // shelfA[1] * passA[1] + shelfA[2] * passA[0].
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            b_[i + j] += shelfB[i] * passB[j];
            a_[i + j] += shelfA[i] * passA[j];
        }
    }
    // The recursions never read a_[0] and take it to be 1. Both stages start with 1, so this
    // division normally has nothing to do.
    if (a_[0] != 0.0 && a_[0] != 1.0) {
        const double a0 = a_[0];
        for (int i = 0; i < 5; ++i) {
            b_[i] /= a0;
            a_[i] /= a0;
        }
    }

    // Six channels get 1, 1, 1, 0, 1.41, 1.41. Up to three channels all count fully.
    for (std::uint32_t c = 0; c < kMaxChannels; ++c) {
        if (channels_ <= 3) {
            weights_[c] = 1.0;
        } else if (c < 3) {
            weights_[c] = 1.0;
        } else if (c == 3) {
            weights_[c] = 0.0;  // the low-frequency channel in the usual surround order
        } else {
            weights_[c] = 1.41;
        }
    }

    // True-peak interpolator: a Hamming-windowed sinc for 4x oversampling, scaled so
    // that every phase has unit gain on average (the 48 taps sum to 4).
    double h[kPeakTaps * kPeakPhases];
    double sum = 0.0;
    for (std::uint32_t i = 0; i < kPeakTaps * kPeakPhases; ++i) {
        // The centre, 23.5, lies between two taps, so x is never 0 and the division below is
        // defined.
        const double x = static_cast<double>(i) - 23.5;
        const double window = 0.54 - 0.46 * std::cos(2.0 * pi * static_cast<double>(i) / 47.0);
        h[i] = window * std::sin(pi * x / 4.0) / (pi * x);
        sum += h[i];
    }
    // Tap sum 4 shared by four phases is what gives each phase a gain of 1 on average.
    for (double& tap : h) tap *= 4.0 / sum;
    for (std::uint32_t j = 0; j < kPeakTaps; ++j) {
        // Stored by sample and then by phase, so one history sample meets its four taps side by
        // side. The oldest sample, j = 0, meets h[44] to h[47].
        for (std::uint32_t p = 0; p < kPeakPhases; ++p) {
            // j = 11 is the newest sample, which meets tap p.
            peakFilter_[j][p] = h[p + kPeakPhases * (kPeakTaps - 1 - j)];
        }
    }

    for (auto& state : filterState_) std::fill(std::begin(state), std::end(state), 0.0);
    for (auto& history : peakHistory_) std::fill(std::begin(history), std::end(history), 0.0f);
    std::fill(std::begin(channelSums_), std::end(channelSums_), 0.0);

    // Odd from here to the second increment: a reader that overlaps these stores throws its result
    // away.
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    blockCount_.store(0, std::memory_order_release);
    clearGatedWindows();
    samplesInBlock_ = 0;
    truePeakDb_.store(-120.0f, std::memory_order_relaxed);
    // The index names the newest slot, so the first sample fed goes to slot 0.
    historyIndex_ = kPeakTaps - 1;
    sequence_.fetch_add(1, std::memory_order_release);
}

// Carries out a reset on the feeding thread, so the sums and history need no lock. The exchange
// takes the request, and several requests before the next feed count as one. Coefficients,
// filterState_ and historyIndex_ carry on unchanged.
void LoudnessMeter::takeReset() {
    if (resetRequested_.exchange(0, std::memory_order_acq_rel) == 0) return;
    std::fill(std::begin(channelSums_), std::end(channelSums_), 0.0);
    samplesInBlock_ = 0;
    // Samples from before the reset would otherwise reach the new true peak through the
    // interpolator's history.
    for (auto& history : peakHistory_) std::fill(std::begin(history), std::end(history), 0.0f);
    // The sums and history above are the writer's own; from here on the data is what readers see,
    // so it changes under an odd sequence.
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    blockCount_.store(0, std::memory_order_release);
    clearGatedWindows();
    truePeakDb_.store(-120.0f, std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_release);
}

// Call this only while sequence_ is odd, since readers walk both histograms.
void LoudnessMeter::clearGatedWindows() {
    momentaryLevels_.clear();
    shortTermLevels_.clear();
    // These are the block numbers at which the oldest counted windows end. The first full windows
    // end at blocks 3 and 29.
    momentaryOldest_ = kMomentaryBlocks - 1;
    shortTermOldest_ = kShortTermBlocks - 1;
}

// Block numbers grow without wrapping to the ring's size; the caller must ask for a block the ring
// still holds.
double LoudnessMeter::energyAt(std::uint64_t block) const {
    return std::atomic_ref<double>(blockEnergy_[block % kRingBlocks]).load(std::memory_order_acquire);
}

// The mean energy of the `blocks` blocks ending at `lastBlock`, summed newest first.
double LoudnessMeter::windowMean(std::uint64_t lastBlock, std::uint32_t blocks) const {
    // `lastBlock` must be at least blocks - 1, or the unsigned subtraction wraps. The fixed order
    // of summing matters: a window gives the very same double when it leaves as when it entered,
    // so remove finds the bin that add used.
    double total = 0.0;
    for (std::uint32_t k = 0; k < blocks; ++k) total += energyAt(lastBlock - k);
    return total / static_cast<double>(blocks);
}

// With `blocks` blocks measured, the gated span is every block while the ring holds them,
// else one less than the ring (the oldest slot is the next to be overwritten); windows
// that no longer fit in it leave the histograms. Runs before the newest block is stored, so
// the leaving windows' blocks are all still in the ring.
void LoudnessMeter::dropWindowsBefore(std::uint64_t blocks) {
    if (blocks <= kRingBlocks) return;
    // With a ring of R blocks and blocks = R + 1, first is 2, so the momentary windows ending at
    // blocks 3 and 4 leave. After that, one leaves with each new block.
    const std::uint64_t first = blocks - (kRingBlocks - 1);
    for (; momentaryOldest_ < first + kMomentaryBlocks - 1; ++momentaryOldest_) {
        const double e = windowMean(momentaryOldest_, kMomentaryBlocks);
        // The same gate as on entry, so a window that was not added is not removed either.
        if (e >= kAbsoluteGate) momentaryLevels_.remove(e);
    }
    for (; shortTermOldest_ < first + kShortTermBlocks - 1; ++shortTermOldest_) {
        const double e = windowMean(shortTermOldest_, kShortTermBlocks);
        if (e >= kAbsoluteGate) shortTermLevels_.remove(e);
    }
}

// Closes the block: its weighted energy goes into the ring, and the windows that end with it go
// into the histograms. It needs samplesInBlock_ above 0 and leaves the sums and the sample count
// at 0 for the next block.
void LoudnessMeter::finishBlock() {
    double energy = 0.0;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        // Mean square per channel, then the weighted sum. Stereo mean squares of 0.02 and 0.03
        // give 0.05, which is about -13.7 LUFS.
        energy += weights_[c] * channelSums_[c] / static_cast<double>(samplesInBlock_);
    }
    // Relaxed is enough, since the feeding side is the one that writes the count.
    const std::uint64_t count = blockCount_.load(std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    dropWindowsBefore(count + 1);
    // Release stores keep the odd sequence ahead of the data for readers.
    std::atomic_ref<double>(blockEnergy_[count % kRingBlocks]).store(energy, std::memory_order_release);
    // Shorter windows at the start stay out of the histograms. The mean is taken after the store
    // because the window includes the new block.
    if (count + 1 >= kMomentaryBlocks) {
        const double e = windowMean(count, kMomentaryBlocks);
        if (e >= kAbsoluteGate) momentaryLevels_.add(e);
    }
    if (count + 1 >= kShortTermBlocks) {
        const double e = windowMean(count, kShortTermBlocks);
        if (e >= kAbsoluteGate) shortTermLevels_.add(e);
    }
    // Counted last, once the energy and histogram entries are in place.
    blockCount_.store(count + 1, std::memory_order_release);
    sequence_.fetch_add(1, std::memory_order_release);
    std::fill(std::begin(channelSums_), std::end(channelSums_), 0.0);
    samplesInBlock_ = 0;
}

// Keeps the highest peak since the last reset, in dB. Zero and NaN fail the first test and
// infinity the second, so the logarithm gets a usable value; 0.5 gives about -6.02. With one
// writer, a load followed by a store cannot lose a higher peak.
void LoudnessMeter::storeTruePeak(double peak) {
    if (!(peak > 0.0) || !std::isfinite(peak)) return;
    const float db = static_cast<float>(20.0 * std::log10(peak));
    if (db > truePeakDb_.load(std::memory_order_relaxed)) truePeakDb_.store(db, std::memory_order_relaxed);
}

// One channel's true peak over `frames` frames, its history starting after `startIndex`.
double LoudnessMeter::channelTruePeak(const float* in, std::uint32_t frames, std::uint32_t stride, std::uint32_t c,
                                      std::uint32_t startIndex) {
    double peak = 0.0;
    // historyIndex_ is left alone here: the channels all start from the same index, and feed moves
    // it once after the last one.
    float* history = peakHistory_[c];
    std::uint32_t index = startIndex;
    for (std::uint32_t f = 0; f < frames; ++f) {
        index = index + 1 == kPeakTaps ? 0 : index + 1;
        const float x = sanitized(in[static_cast<std::size_t>(f) * stride]);
        // Each sample is stored twice, 12 slots apart, so the last 12 always lie in one unbroken
        // run. With index 3 it goes to slots 3 and 15, and the window is slots 4 to 15.
        history[index] = x;
        history[index + kPeakTaps] = x;
        const float* window = history + index + 1;  // oldest first, newest last
        double acc[kPeakPhases] = {0.0, 0.0, 0.0, 0.0};
        for (std::uint32_t j = 0; j < kPeakTaps; ++j) {
            const double v = static_cast<double>(window[j]);
            // The four sums are the signal at four points within one sample period; the largest
            // magnitude counts.
            for (std::uint32_t p = 0; p < kPeakPhases; ++p) acc[p] += peakFilter_[j][p] * v;
        }
        for (double y : acc) peak = std::max(peak, std::fabs(y));
    }
    return peak;
}

namespace {

using Doubles4 = double __attribute__((vector_size(32)));

// Raises `m` to the largest interpolated magnitudes of four frames of one line, the 11 samples
// before the first leading: the four frames' sums are independent vector lanes, each the same sum of products in
// the same tap order as one frame at a time (framePeak). Products and sums stay apart (no fused
// multiply-add).
template <std::uint32_t Taps>
[[gnu::always_inline]] inline void raiseGroupPeak(const double* line, const double (*filter)[4], Doubles4& m) {
    // One sum per phase, with a lane for each of the four frames.
    Doubles4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::uint32_t j = 0; j < Taps; ++j) {
        Doubles4 v;
        // Lane i gets line[j + i], the sample that tap j meets in frame i. memcpy is used because
        // line + j need not be aligned to 32 bytes.
        __builtin_memcpy(&v, line + j, sizeof(v));
        a0 += filter[j][0] * v;
        a1 += filter[j][1] * v;
        a2 += filter[j][2] * v;
        a3 += filter[j][3] * v;
    }
    // Lane by lane: first the magnitudes, then the largest of the four phases, which is merged
    // into `m`.
    a0 = a0 < 0.0 ? -a0 : a0;
    a1 = a1 < 0.0 ? -a1 : a1;
    a2 = a2 < 0.0 ? -a2 : a2;
    a3 = a3 < 0.0 ? -a3 : a3;
    a0 = a0 > a1 ? a0 : a1;
    a2 = a2 > a3 ? a2 : a3;
    a0 = a0 > a2 ? a0 : a2;
    m = a0 > m ? a0 : m;
}

// One frame at a time, for the up to three frames left over after the groups of four.
template <std::uint32_t Taps>
[[gnu::always_inline]] inline double framePeak(const double* line, const double (*filter)[4]) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::uint32_t j = 0; j < Taps; ++j) {
        const double v = line[j];
        for (std::uint32_t p = 0; p < 4; ++p) acc[p] += filter[j][p] * v;
    }
    double peak = 0.0;
    for (double y : acc) peak = std::max(peak, std::fabs(y));
    return peak;
}

// Both channels' true peak and K-weighting over one run of a stereo chunk, in one pass. The
// weighting is a recursion, each frame waiting for the one before, and the interpolator's sums
// are independent of it, so the processor fills the recursion's waits with them. Every value is
// the same sum of products in the same order as channelTruePeak and weighChannel form it.
template <std::uint32_t Taps>
[[gnu::always_inline]] inline double stereoRunBody(const double* left, const double* right, std::uint32_t frames,
                                                  const double (*filter)[4], StereoWeighing& w) {
    // Coefficients and state live in locals during the loop and go back to `w` once at the end.
    const double b0 = w.b[0], b1 = w.b[1], b2 = w.b[2], b3 = w.b[3], b4 = w.b[4];
    const double a1 = w.a[1], a2 = w.a[2], a3 = w.a[3], a4 = w.a[4];
    double l0 = w.left[0], l1 = w.left[1], l2 = w.left[2], l3 = w.left[3];
    double r0 = w.right[0], r1 = w.right[1], r2 = w.right[2], r3 = w.right[3];
    double lsum = w.leftSum;
    double rsum = w.rightSum;
    // Each state value takes over the next one from the frame before, so the updates must run from
    // l0 to l3. Updating l1 first would feed l0 a value that is one frame too new.
    const auto weigh = [&](double lx, double rx) __attribute__((always_inline)) {
        const double ly = b0 * lx + l0;
        const double ry = b0 * rx + r0;
        l0 = b1 * lx - a1 * ly + l1;
        r0 = b1 * rx - a1 * ry + r1;
        l1 = b2 * lx - a2 * ly + l2;
        r1 = b2 * rx - a2 * ry + r2;
        l2 = b3 * lx - a3 * ly + l3;
        r2 = b3 * rx - a3 * ry + r3;
        l3 = b4 * lx - a4 * ly;
        r3 = b4 * rx - a4 * ry;
        lsum += ly * ly;
        rsum += ry * ry;
    };
    // A line starts with 11 earlier samples, so the sample of frame f is at f + 11.
    constexpr std::uint32_t kNewest = Taps - 1;
    Doubles4 m = {0.0, 0.0, 0.0, 0.0};
    std::uint32_t f = 0;
    // Ten frames make two groups of four here and two single frames in the loop below.
    for (; f + 4 <= frames; f += 4) {
        raiseGroupPeak<Taps>(left + f, filter, m);
        raiseGroupPeak<Taps>(right + f, filter, m);
        for (std::uint32_t k = 0; k < 4; ++k) weigh(left[f + k + kNewest], right[f + k + kNewest]);
    }
    // The four lanes are separate frames until here; now they fold into one peak.
    double peak = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    for (; f < frames; ++f) {
        peak = std::max(peak, framePeak<Taps>(left + f, filter));
        peak = std::max(peak, framePeak<Taps>(right + f, filter));
        weigh(left[f + kNewest], right[f + kNewest]);
    }
    w.left[0] = l0;
    w.left[1] = l1;
    w.left[2] = l2;
    w.left[3] = l3;
    w.right[0] = r0;
    w.right[1] = r1;
    w.right[2] = r2;
    w.right[3] = r3;
    w.leftSum = lsum;
    w.rightSum = rsum;
    return peak;
}

constexpr std::uint32_t kTaps = LoudnessMeter::kPeakTaps;
constexpr std::uint32_t kPhases = LoudnessMeter::kPeakPhases;
using StereoRun = double (*)(const double*, const double*, std::uint32_t, const double (*)[kPhases], StereoWeighing&);

double stereoRun(const double* left, const double* right, std::uint32_t frames, const double (*filter)[kPhases],
                 StereoWeighing& w) {
    return stereoRunBody<kTaps>(left, right, frames, filter, w);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with 256-bit registers where the processor has them (AVX, which has no fused
// multiply-add, so the sums round as above).
__attribute__((target("avx"))) double stereoRunAvx(const double* left, const double* right, std::uint32_t frames,
                                                   const double (*filter)[kPhases], StereoWeighing& w) {
    // The body is force-inlined, so it is compiled anew for AVX inside this function.
    return stereoRunBody<kTaps>(left, right, frames, filter, w);
}

// Chosen while the program's statics are set up, which may come before the processor model is read.
bool hasAvx() {
    // Needed before __builtin_cpu_supports when running ahead of the program's constructors.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
StereoRun chooseStereoRun() { return hasAvx() ? &stereoRunAvx : &stereoRun; }
#else
StereoRun chooseStereoRun() { return &stereoRun; }
#endif

// Filled in once during static initialisation, so meters may be fed only after that; feedStereo
// calls through it for every run.
const StereoRun kStereoRun = chooseStereoRun();

// Raises `m` to the largest magnitudes of four phases' sums, as raiseGroupPeak does.
[[gnu::always_inline]] inline void raiseToLargest(Doubles4& m, Doubles4& p, Doubles4& q, Doubles4& r, Doubles4& s) {
    // The four sums are overwritten as scratch, so a caller cannot use them afterwards.
    p = p < 0.0 ? -p : p;
    q = q < 0.0 ? -q : q;
    r = r < 0.0 ? -r : r;
    s = s < 0.0 ? -s : s;
    p = p > q ? p : q;
    r = r > s ? r : s;
    p = p > r ? p : r;
    m = p > m ? p : m;
}

// Raises `first` and `second` to the largest interpolated magnitudes of four frames of two
// lines, as raiseGroupPeak does for each, the filter's taps loaded once for both.
template <std::uint32_t Taps>
[[gnu::always_inline]] inline void raiseTwoGroupPeaks(const double* one, const double* two, const double (*filter)[4],
                                                      Doubles4& first, Doubles4& second) {
    // a0 to a3 belong to line `one`, c0 to c3 to line `two`.
    Doubles4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    Doubles4 c0 = {}, c1 = {}, c2 = {}, c3 = {};
    for (std::uint32_t j = 0; j < Taps; ++j) {
        Doubles4 v;
        Doubles4 u;
        __builtin_memcpy(&v, one + j, sizeof(v));
        __builtin_memcpy(&u, two + j, sizeof(u));
        const double f0 = filter[j][0], f1 = filter[j][1], f2 = filter[j][2], f3 = filter[j][3];
        a0 += f0 * v;
        c0 += f0 * u;
        a1 += f1 * v;
        c1 += f1 * u;
        a2 += f2 * v;
        c2 += f2 * u;
        a3 += f3 * v;
        c3 += f3 * u;
    }
    // The raises run one after the other, so a caller may pass the same vector as both `first` and
    // `second` and get the peak over both lines.
    raiseToLargest(first, a0, a1, a2, a3);
    raiseToLargest(second, c0, c1, c2, c3);
}

// Two stereo meters' K-weighting in the lanes {first left, first right, second left, second
// right}: one recursion carries four channels, each lane the same products and sums in the
// same order as weighChannel.
struct PairWeighing {
    // A coefficient is kept per lane, not shared, so the two meters may have different filters.
    Doubles4 b[5];
    Doubles4 a[5];
    Doubles4 state[4];
    Doubles4 sum;
};

// Both meters' true peaks and K-weighting over one run; lines[0..3] are the four channels'
// lines, each with its 11 leading samples.
template <std::uint32_t Taps>
[[gnu::always_inline]] inline void pairRunBody(const double* const* lines, std::uint32_t frames,
                                               const double (*firstFilter)[4], const double (*secondFilter)[4],
                                               PairWeighing& w, double* peaks) {
    // Unlike stereoRunBody, this does not return the run's peak but raises the values already in
    // `peaks`.
    const Doubles4 b0 = w.b[0], b1 = w.b[1], b2 = w.b[2], b3 = w.b[3], b4 = w.b[4];
    const Doubles4 a1 = w.a[1], a2 = w.a[2], a3 = w.a[3], a4 = w.a[4];
    Doubles4 s0 = w.state[0], s1 = w.state[1], s2 = w.state[2], s3 = w.state[3];
    Doubles4 sum = w.sum;
    const double* l0 = lines[0];
    const double* l1 = lines[1];
    const double* l2 = lines[2];
    const double* l3 = lines[3];
    const auto weigh = [&](std::uint32_t at) __attribute__((always_inline)) {
        // Gathers the same frame of all four channels into one vector; the recursion then runs
        // once where stereoRunBody runs it for two scalars.
        const Doubles4 x = {l0[at], l1[at], l2[at], l3[at]};
        const Doubles4 y = b0 * x + s0;
        s0 = b1 * x - a1 * y + s1;
        s1 = b2 * x - a2 * y + s2;
        s2 = b3 * x - a3 * y + s3;
        s3 = b4 * x - a4 * y;
        sum += y * y;
    };
    constexpr std::uint32_t kNewest = Taps - 1;
    Doubles4 first = {0.0, 0.0, 0.0, 0.0};
    Doubles4 second = {0.0, 0.0, 0.0, 0.0};
    std::uint32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        // Left and right of one meter share a peak, hence the same vector twice.
        raiseTwoGroupPeaks<Taps>(l0 + f, l1 + f, firstFilter, first, first);
        raiseTwoGroupPeaks<Taps>(l2 + f, l3 + f, secondFilter, second, second);
        for (std::uint32_t k = 0; k < 4; ++k) weigh(f + k + kNewest);
    }
    double p = std::max(std::max(first[0], first[1]), std::max(first[2], first[3]));
    double q = std::max(std::max(second[0], second[1]), std::max(second[2], second[3]));
    for (; f < frames; ++f) {
        p = std::max(p, framePeak<Taps>(l0 + f, firstFilter));
        p = std::max(p, framePeak<Taps>(l1 + f, firstFilter));
        q = std::max(q, framePeak<Taps>(l2 + f, secondFilter));
        q = std::max(q, framePeak<Taps>(l3 + f, secondFilter));
        weigh(f + kNewest);
    }
    w.state[0] = s0;
    w.state[1] = s1;
    w.state[2] = s2;
    w.state[3] = s3;
    w.sum = sum;
    // Merged with the incoming values, so the peaks build up over all runs of a feed.
    peaks[0] = std::max(peaks[0], p);
    peaks[1] = std::max(peaks[1], q);
}

using PairRun = void (*)(const double* const*, std::uint32_t, const double (*)[kPhases], const double (*)[kPhases],
                         PairWeighing&, double*);

void pairRun(const double* const* lines, std::uint32_t frames, const double (*firstFilter)[kPhases],
             const double (*secondFilter)[kPhases], PairWeighing& w, double* peaks) {
    pairRunBody<kTaps>(lines, frames, firstFilter, secondFilter, w, peaks);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Same arithmetic as pairRun, compiled for 256-bit registers.
__attribute__((target("avx"))) void pairRunAvx(const double* const* lines, std::uint32_t frames,
                                               const double (*firstFilter)[kPhases],
                                               const double (*secondFilter)[kPhases], PairWeighing& w,
                                               double* peaks) {
    pairRunBody<kTaps>(lines, frames, firstFilter, secondFilter, w, peaks);
}
PairRun choosePairRun() { return hasAvx() ? &pairRunAvx : &pairRun; }
#else
PairRun choosePairRun() { return &pairRun; }
#endif

// Picked by the same processor test as kStereoRun.
const PairRun kPairRun = choosePairRun();

}  // namespace

void LoudnessMeter::feedStereo(const float* in, std::uint32_t frames, std::uint32_t stride) {
    // Each channel as one line of doubles, in chunks; every chunk begins with the 11 samples
    // before it (from the history for the first), and is split where a block ends.
    constexpr std::uint32_t kChunk = 256;
    // An output frame needs 12 samples: its own and the 11 before it.
    constexpr std::uint32_t kLead = kPeakTaps - 1;
    double left[kLead + kChunk];
    double right[kLead + kChunk];
    // Must come before keepStereoHistory, which overwrites the history this reads.
    loadStereoLead(left, right);
    StereoWeighing w{};
    std::copy(std::begin(b_), std::end(b_), w.b);
    std::copy(std::begin(a_), std::end(a_), w.a);
    std::copy(std::begin(filterState_[0]), std::end(filterState_[0]), w.left);
    std::copy(std::begin(filterState_[1]), std::end(filterState_[1]), w.right);
    w.leftSum = channelSums_[0];
    w.rightSum = channelSums_[1];
    double peak = 0.0;
    // A feed of 480 frames goes through as chunks of 256 and 224.
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(kChunk, frames - done);
        const float* frame = in + static_cast<std::size_t>(done) * stride;
        for (std::uint32_t f = 0; f < n; ++f, frame += stride) {
            left[kLead + f] = static_cast<double>(sanitized(frame[0]));
            right[kLead + f] = static_cast<double>(sanitized(frame[1]));
        }
        for (std::uint32_t at = 0; at < n;) {
            // At least 1, because finishBlock has zeroed samplesInBlock_ whenever the block was
            // full.
            const std::uint32_t run = std::min(n - at, blockSize_ - samplesInBlock_);
            // left + at begins with the 11 samples before frame `at`, so no extra copying is
            // needed for a run that starts inside a chunk.
            peak = std::max(peak, kStereoRun(left + at, right + at, run, peakFilter_, w));
            samplesInBlock_ += run;
            at += run;
            if (samplesInBlock_ >= blockSize_) {
                // finishBlock reads and clears channelSums_, not the copies in `w`. Without the
                // copy out the block's energy would be wrong, and without the copy back the next
                // block would start with this one's sum.
                channelSums_[0] = w.leftSum;
                channelSums_[1] = w.rightSum;
                finishBlock();
                w.leftSum = channelSums_[0];
                w.rightSum = channelSums_[1];
            }
        }
        // Moves the chunk's last 11 samples to the front. Copying upwards is right even for chunks
        // shorter than 11, since each source slot is read before it is overwritten.
        for (std::uint32_t j = 0; j < kLead; ++j) {
            left[j] = left[n + j];
            right[j] = right[n + j];
        }
        done += n;
    }
    std::copy(std::begin(w.left), std::end(w.left), filterState_[0]);
    std::copy(std::begin(w.right), std::end(w.right), filterState_[1]);
    channelSums_[0] = w.leftSum;
    channelSums_[1] = w.rightSum;
    // The history is taken from the input itself, as the chunk buffers hold just the last chunk.
    keepStereoHistory(in, frames, stride);
    storeTruePeak(peak);
}

void LoudnessMeter::loadStereoLead(double* left, double* right) const {
    // `first` is the oldest of the 12 kept samples; it is skipped, because the next frame pushes
    // it out. With historyIndex_ 3, first is 4 and slots 5 to 15 are loaded, the newest last.
    const std::uint32_t first = historyIndex_ + 1 == kPeakTaps ? 0 : historyIndex_ + 1;
    for (std::uint32_t j = 0; j + 1 < kPeakTaps; ++j) {
        left[j] = static_cast<double>(peakHistory_[0][first + 1 + j]);
        right[j] = static_cast<double>(peakHistory_[1][first + 1 + j]);
    }
}

void LoudnessMeter::keepStereoHistory(const float* in, std::uint32_t frames, std::uint32_t stride) {
    const std::uint32_t startIndex = historyIndex_;
    // Older frames would be overwritten anyway, so at most 12 are written.
    const std::uint32_t kept = std::min(frames, kPeakTaps);
    for (std::uint32_t k = frames - kept; k < frames; ++k) {
        // Gives the slots a frame-by-frame feed would have used. From index 11 with 480 frames,
        // frames 468 to 479 go to slots 0 to 11, and the index ends at (11 + 480) % 12 = 11 again.
        const std::uint32_t index = static_cast<std::uint32_t>((startIndex + 1 + k) % kPeakTaps);
        const float* frame = in + static_cast<std::size_t>(k) * stride;
        const float l = sanitized(frame[0]);
        const float r = sanitized(frame[1]);
        peakHistory_[0][index] = l;
        peakHistory_[0][index + kPeakTaps] = l;
        peakHistory_[1][index] = r;
        peakHistory_[1][index + kPeakTaps] = r;
    }
    historyIndex_ = static_cast<std::uint32_t>((startIndex + frames) % kPeakTaps);
}

bool LoudnessMeter::pairsWith(const LoudnessMeter& other) const {
    // A meter cannot pair with itself, as both halves would start from one state and overwrite
    // each other. Exactly two input channels are asked for because feedPair steps through its
    // inputs two floats at a time.
    return this != &other && channels_ == 2 && inputChannels_ == 2 && other.channels_ == 2 &&
           other.inputChannels_ == 2;
}

void LoudnessMeter::feedPair(LoudnessMeter& first, const float* firstIn, LoudnessMeter& second,
                             const float* secondIn, std::uint32_t frames) {
    // feed ignores a null input or zero frames on its own, so one missing input still lets the
    // other meter be fed.
    if (firstIn == nullptr || secondIn == nullptr || frames == 0 || !first.pairsWith(second)) {
        first.feed(firstIn, frames);
        second.feed(secondIn, frames);
        return;
    }
    first.takeReset();
    second.takeReset();
    constexpr std::uint32_t kChunk = 256;
    constexpr std::uint32_t kLead = kPeakTaps - 1;
    LoudnessMeter* const meters[2] = {&first, &second};
    const float* const inputs[2] = {firstIn, secondIn};
    double lines[4][kLead + kChunk];
    first.loadStereoLead(lines[0], lines[1]);
    second.loadStereoLead(lines[2], lines[3]);
    PairWeighing w{};
    // Meter i owns lanes 2i (left) and 2i + 1 (right), on the way in and on the way back.
    for (std::uint32_t i = 0; i < 2; ++i) {
        const LoudnessMeter& m = *meters[i];
        for (std::uint32_t k = 0; k < 5; ++k) {
            w.b[k][2 * i] = w.b[k][2 * i + 1] = m.b_[k];
            w.a[k][2 * i] = w.a[k][2 * i + 1] = m.a_[k];
        }
        for (std::uint32_t k = 0; k < 4; ++k) {
            w.state[k][2 * i] = m.filterState_[0][k];
            w.state[k][2 * i + 1] = m.filterState_[1][k];
        }
        w.sum[2 * i] = m.channelSums_[0];
        w.sum[2 * i + 1] = m.channelSums_[1];
    }
    double peaks[2] = {0.0, 0.0};
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(kChunk, frames - done);
        for (std::uint32_t i = 0; i < 2; ++i) {
            const float* frame = inputs[i] + static_cast<std::size_t>(done) * 2;
            for (std::uint32_t f = 0; f < n; ++f, frame += 2) {
                lines[2 * i][kLead + f] = static_cast<double>(sanitized(frame[0]));
                lines[2 * i + 1][kLead + f] = static_cast<double>(sanitized(frame[1]));
            }
        }
        // The blocks need not be in step: with 40 frames left in one meter's block and 100 in the
        // other's, runs of 40 and then 60 close them in turn.
        for (std::uint32_t at = 0; at < n;) {
            // Runs end where either meter's block ends.
            const std::uint32_t run = std::min({n - at, first.blockSize_ - first.samplesInBlock_,
                                                second.blockSize_ - second.samplesInBlock_});
            const double* runLines[4] = {lines[0] + at, lines[1] + at, lines[2] + at, lines[3] + at};
            kPairRun(runLines, run, first.peakFilter_, second.peakFilter_, w, peaks);
            at += run;
            for (std::uint32_t i = 0; i < 2; ++i) {
                LoudnessMeter& m = *meters[i];
                m.samplesInBlock_ += run;
                // The other meter may be in mid-block, so each one is finished on its own and just
                // its two lanes are exchanged.
                if (m.samplesInBlock_ < m.blockSize_) continue;
                m.channelSums_[0] = w.sum[2 * i];
                m.channelSums_[1] = w.sum[2 * i + 1];
                m.finishBlock();
                w.sum[2 * i] = m.channelSums_[0];
                w.sum[2 * i + 1] = m.channelSums_[1];
            }
        }
        for (auto& line : lines) {
            // Keeps the 11 leading samples for the next chunk, as in feedStereo.
            for (std::uint32_t j = 0; j < kLead; ++j) line[j] = line[n + j];
        }
        done += n;
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
        LoudnessMeter& m = *meters[i];
        for (std::uint32_t k = 0; k < 4; ++k) {
            m.filterState_[0][k] = w.state[k][2 * i];
            m.filterState_[1][k] = w.state[k][2 * i + 1];
        }
        m.channelSums_[0] = w.sum[2 * i];
        m.channelSums_[1] = w.sum[2 * i + 1];
        // Runs after the last use of the lead samples, and once per meter because their history
        // indices may differ.
        m.keepStereoHistory(inputs[i], frames, 2);
        m.storeTruePeak(peaks[i]);
    }
}

// Runs the filter over one channel and adds the squared output to the block's sum. State and sum
// persist between calls, so how the input is cut into runs does not change the result.
void LoudnessMeter::weighChannel(const float* in, std::uint32_t run, std::uint32_t stride, std::uint32_t c) {
    const double b0 = b_[0], b1 = b_[1], b2 = b_[2], b3 = b_[3], b4 = b_[4];
    const double a1 = a_[1], a2 = a_[2], a3 = a_[3], a4 = a_[4];
    double s0 = filterState_[c][0], s1 = filterState_[c][1];
    double s2 = filterState_[c][2], s3 = filterState_[c][3];
    double sum = channelSums_[c];
    for (std::uint32_t f = 0; f < run; ++f) {
        const double x = static_cast<double>(sanitized(in[static_cast<std::size_t>(f) * stride]));
        const double y = b0 * x + s0;
        // The state moves down from s0 to s3, each line reading a neighbour not yet updated in
        // this frame.
        s0 = b1 * x - a1 * y + s1;
        s1 = b2 * x - a2 * y + s2;
        s2 = b3 * x - a3 * y + s3;
        s3 = b4 * x - a4 * y;
        sum += y * y;
    }
    filterState_[c][0] = s0;
    filterState_[c][1] = s1;
    filterState_[c][2] = s2;
    filterState_[c][3] = s3;
    channelSums_[c] = sum;
}

void LoudnessMeter::feed(const float* interleaved, std::uint32_t frames) {
    // Returns before takeReset, so a waiting reset stays pending until a feed with frames.
    if (interleaved == nullptr || frames == 0) return;
    takeReset();

    const std::uint32_t stride = inputChannels_;
    // Stereo, the common case, runs both channels in one pass (each channel's arithmetic the
    // same as on its own).
    if (channels_ == 2) {
        feedStereo(interleaved, frames, stride);
        return;
    }

    // True peak; every channel's history advances alike.
    double peak = 0.0;
    // Saved once, so each channel writes the same slots.
    const std::uint32_t startIndex = historyIndex_;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        peak = std::max(peak, channelTruePeak(interleaved + c, frames, stride, c, startIndex));
    }
    historyIndex_ = static_cast<std::uint32_t>((startIndex + frames) % kPeakTaps);
    storeTruePeak(peak);

    // K-weighting and block energies, in runs that end at block boundaries.
    std::uint32_t done = 0;
    while (done < frames) {
        // Ends with the input or the block, whichever comes first, so finishBlock sees exactly
        // blockSize_ frames.
        const std::uint32_t run = std::min(frames - done, blockSize_ - samplesInBlock_);
        const float* in = interleaved + static_cast<std::size_t>(done) * stride;
        for (std::uint32_t c = 0; c < channels_; ++c) weighChannel(in + c, run, stride, c);
        samplesInBlock_ += run;
        done += run;
        if (samplesInBlock_ >= blockSize_) finishBlock();
    }
}

// Advances time without running the filter. The sums stay as they are, so a half-filled block is
// thinned out: if a quarter of it was programme, its energy is a quarter of what that part alone
// would give, about 6 dB less. Filter state and peak history wait for the next feed.
void LoudnessMeter::feedSilence(std::uint32_t frames) {
    takeReset();
    while (frames > 0) {
        const std::uint32_t run = std::min(frames, blockSize_ - samplesInBlock_);
        samplesInBlock_ += run;
        frames -= run;
        if (samplesInBlock_ >= blockSize_) finishBlock();
    }
}

LoudnessReading LoudnessMeter::read() const {
    // Five tries bound the time spent here however busy the writer is.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        // An odd value means the writer is in the middle of a change.
        if ((before & 1u) != 0) {
            std::this_thread::yield();
            continue;
        }
        LoudnessReading reading;
        // The data loads acquire, so the check below cannot move ahead of them.
        computeReading(blockCount_.load(std::memory_order_acquire), reading);
        // Keeps the second sequence load behind the data loads, so an unchanged value proves that
        // no change fell in between.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) return reading;
    }
    // After five spoiled tries the caller gets the defaults with 0 seconds, though still with the
    // real peak, which is a single atomic.
    return defaultReading(truePeakDb_.load(std::memory_order_relaxed), 0.0f);
}

void LoudnessMeter::computeReading(std::uint64_t blocks, LoudnessReading& reading) const {
    // Counts finished blocks, so the time moves in steps of one block.
    const float seconds = static_cast<float>(static_cast<double>(blocks) * static_cast<double>(blockSize_) /
                                             static_cast<double>(sampleRate_));
    reading = defaultReading(truePeakDb_.load(std::memory_order_relaxed), seconds);
    if (blocks == 0) return;

    // During the first blocks the mean covers what there is: after two blocks, both windows are
    // those two.
    const double momentary = windowMean(blocks - 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, kMomentaryBlocks)));
    const double shortTerm = windowMean(blocks - 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, kShortTermBlocks)));
    // Digital silence has energy 0 and keeps the default of -120.
    if (momentary > 0.0) reading.momentary = static_cast<float>(energyToLufs(momentary));
    if (shortTerm > 0.0) reading.shortTerm = static_cast<float>(energyToLufs(shortTerm));

    // Integrated: the mean of the momentary windows at or above the absolute gate and
    // within 10 LU of their own mean.
    std::uint64_t momentaryCount = 0;
    double momentarySum = 0.0;
    momentaryLevels_.totalsFrom(0, momentaryCount, momentarySum);
    if (momentaryCount > 0) {
        // A tenth of the mean energy is 10 LU below it. A mean of 0.02, about -17.7 LUFS, puts the
        // gate at 0.002, about -27.7.
        const double gate = 0.1 * momentarySum / static_cast<double>(momentaryCount);
        std::uint64_t gatedCount = 0;
        double gatedSum = 0.0;
        momentaryLevels_.totalsFrom(momentaryLevels_.firstBinAtOrAbove(gate), gatedCount, gatedSum);
        // Averages energies and converts once at the end; averaging levels would give another
        // result.
        if (gatedCount > 0) reading.integrated = static_cast<float>(energyToLufs(gatedSum / static_cast<double>(gatedCount)));
    }

    // Range: from the 10th to the 95th percentile of the short-term windows within 20 LU of
    // their own mean.
    std::uint64_t shortTermCount = 0;
    double shortTermSum = 0.0;
    shortTermLevels_.totalsFrom(0, shortTermCount, shortTermSum);
    if (shortTermCount == 0) return;
    // A hundredth of the mean energy is 20 LU below it.
    const std::uint32_t first = shortTermLevels_.firstBinAtOrAbove(0.01 * shortTermSum / static_cast<double>(shortTermCount));
    std::uint64_t values = 0;
    double unused = 0.0;
    shortTermLevels_.totalsFrom(first, values, unused);
    // A single value has no spread, so the range stays 0.
    if (values < 2) return;
    auto percentile = [&](double fraction) {
        // Falls between ranks and is interpolated. With 11 values, 0.95 gives 9.5, halfway between
        // ranks 9 and 10, and 0.1 gives rank 1.
        const double position = static_cast<double>(values - 1) * fraction;
        const auto index = static_cast<std::uint64_t>(position);
        double value = shortTermLevels_.levelAtRank(first, index);
        // The last rank has no successor; levelAtRank would answer +10 for it.
        if (index + 1 < values) {
            value += (position - static_cast<double>(index)) * (shortTermLevels_.levelAtRank(first, index + 1) - value);
        }
        return value;
    };
    reading.loudnessRange = static_cast<float>(percentile(0.95) - percentile(0.1));
}

}  // namespace kova
