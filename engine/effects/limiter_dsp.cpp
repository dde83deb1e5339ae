/*
 * Limits interleaved audio to a ceiling by measuring peaks ahead of the delayed signal and scaling
 * all prepared channels with one shared gain. prepare sizes the buffers and designs the filters,
 * and until it has run, process returns without writing output. Each chunk takes two passes: the
 * first filters every channel and gathers peaks across channels into per-frame scratch arrays, and
 * the second turns those peaks into a gain and applies it to the delayed samples. The history
 * lines, delay lines, minimum queue and box filters carry over between chunks and calls, so a
 * stream has to arrive in order until reset clears them.
 */
#include "engine/effects/limiter_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KOVA_LIMITER_SSE 1
#else
#define KOVA_LIMITER_SSE 0
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// The AVX2 forms rely on per-function target attributes and __builtin_cpu_supports, so they are
// built only for compilers that define __GNUC__ on x86-64.
#define KOVA_LIMITER_AVX2 1
#else
#define KOVA_LIMITER_AVX2 0
#endif

namespace kova {

namespace {

constexpr std::uint32_t kDefaultRate = 48000;
constexpr std::uint32_t kDefaultBlock = 4096;
constexpr std::uint32_t kDefaultChannels = 2;

// A true peak counts this much higher in the blend decision, and the gain aims this far under
// the ceiling, which leaves room for the 8-phase estimate's own error.
constexpr float kTruePeakLevelScale = 1.0174181f;
// This is about -0.15 dB, and kTruePeakLevelScale is its reciprocal. The blend decision and the
// gain therefore react at the same true peak: with a ceiling of 0.8, both start at about 0.786.
// Change the two together.
constexpr float kTruePeakTarget = 0.98288f;

// Modified Bessel function of order 0 by its power series.
double besselI0(double x) {
    const double q = (x / 2.0) * (x / 2.0);
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 64; ++k) {
        // Term k is (x/2)^(2k) / (k!)^2, built from the one before it, so no factorial is ever
        // computed.
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        // Past this size a term no longer changes the sum in double precision.
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

double sinc(double u, double epsilon) {
    // At u = 0 the quotient would be 0/0; the limit there is 1.
    if (std::fabs(u) < epsilon) return 1.0;
    const double a = std::numbers::pi * u;
    return std::sin(a) / a;
}

std::uint32_t roundToSamples(double value) { return static_cast<std::uint32_t>(std::lround(value)); }

// Rounds up, so 244 gives 256 and an exact power stays as it is; 0 gives 1. Delay lines need this
// so that an index can wrap with a mask.
std::uint32_t nextPowerOfTwo(std::uint32_t n) {
    std::uint32_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// A single NaN or infinity entering the band filter's line would spoil the output of all 97 frames
// whose taps reach it.
float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Four float lanes: SSE where the target has it, plain arrays otherwise. Both forms add in the
// same order, so the results do not depend on which one was built.
struct Lanes4 {
#if KOVA_LIMITER_SSE
    __m128 v;
    static Lanes4 zero() { return {_mm_setzero_ps()}; }
    static Lanes4 load(const float* p) { return {_mm_loadu_ps(p)}; }
    static Lanes4 splat(float x) { return {_mm_set1_ps(x)}; }
    friend Lanes4 operator+(Lanes4 a, Lanes4 b) { return {_mm_add_ps(a.v, b.v)}; }
    friend Lanes4 operator*(Lanes4 a, Lanes4 b) { return {_mm_mul_ps(a.v, b.v)}; }
    // One of v and 0 - v is never negative, so their maximum is the magnitude.
    Lanes4 absolute() const { return {_mm_max_ps(v, _mm_sub_ps(_mm_setzero_ps(), v))}; }
    friend Lanes4 maxOf(Lanes4 a, Lanes4 b) { return {_mm_max_ps(a.v, b.v)}; }
    void store(float* p) const { _mm_storeu_ps(p, v); }
#else
    float v[4];
    static Lanes4 zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
    static Lanes4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static Lanes4 splat(float x) { return {{x, x, x, x}}; }
    friend Lanes4 operator+(Lanes4 a, Lanes4 b) {
        return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
    }
    friend Lanes4 operator*(Lanes4 a, Lanes4 b) {
        return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
    }
    Lanes4 absolute() const { return {{std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2]), std::fabs(v[3])}}; }
    friend Lanes4 maxOf(Lanes4 a, Lanes4 b) {
        return {{std::max(a.v[0], b.v[0]), std::max(a.v[1], b.v[1]), std::max(a.v[2], b.v[2]),
                 std::max(a.v[3], b.v[3])}};
    }
    void store(float* p) const {
        for (int i = 0; i < 4; ++i) p[i] = v[i];
    }
#endif
};

constexpr std::uint32_t kBandTaps = LimiterDsp::kBandTaps;
constexpr std::uint32_t kPhases = LimiterDsp::kPhases;
constexpr std::uint32_t kPhaseTaps = LimiterDsp::kPhaseTaps;
constexpr std::uint32_t kPeakHistory = kPhaseTaps - 1;
// The AVX2 true-peak kernel unrolls the phases by hand into a0 to a7, so another phase count needs
// that code rewritten.
static_assert(kPhases == 8);

// The kernels run over groups of frames side by side (four here, eight below), so every
// lane is one frame and no sum has to be gathered across lanes. A last, partial group
// computes frames past the chunk into the slack, where nobody reads them.

void bandLimitedChunk(const float* line, const float* taps, std::uint32_t frames, float* y) {
    for (std::uint32_t f = 0; f < frames; f += 4) {
        // Four partial sums over the taps keep the additions off each other's latency.
        Lanes4 a0 = Lanes4::zero(), a1 = Lanes4::zero(), a2 = Lanes4::zero(), a3 = Lanes4::zero();
        // The window for frame f spans line[f] to line[f + 96], the last being the newest sample,
        // which is why the taps come in reversed order.
        const float* x = line + f;
        std::uint32_t k = 0;
        for (; k + 4 <= kBandTaps; k += 4) {
            a0 = a0 + Lanes4::splat(taps[k]) * Lanes4::load(x + k);
            a1 = a1 + Lanes4::splat(taps[k + 1]) * Lanes4::load(x + k + 1);
            a2 = a2 + Lanes4::splat(taps[k + 2]) * Lanes4::load(x + k + 2);
            a3 = a3 + Lanes4::splat(taps[k + 3]) * Lanes4::load(x + k + 3);
        }
        // 97 taps make 24 groups of four, and the one left over joins the first sum.
        for (; k < kBandTaps; ++k) a0 = a0 + Lanes4::splat(taps[k]) * Lanes4::load(x + k);
        ((a0 + a1) + (a2 + a3)).store(y + f);
    }
}

void truePeakChunk(const float* line, const float* taps, std::uint32_t frames, float* peak) {
    for (std::uint32_t f = 0; f < frames; f += 4) {
        Lanes4 acc[kPhases];
        for (Lanes4& a : acc) a = Lanes4::zero();
        // Points at the newest sample for frame f. The largest step back is 39, so the earliest
        // read is line[f] and nothing before the line is touched.
        const float* y = line + kPeakHistory + f;
        for (std::uint32_t j = 0; j < kPhaseTaps; ++j) {
            const Lanes4 v = Lanes4::load(y - j);
            // Tap j of all eight phases lies together, so one load of samples serves every phase.
            const float* t = taps + j * kPhases;
            for (std::uint32_t q = 0; q < kPhases; ++q) acc[q] = acc[q] + Lanes4::splat(t[q]) * v;
        }
        // Starting from the stored peak lets process call this once per channel and end up with
        // the maximum over channels; the caller has to zero the array before the first channel.
        Lanes4 m = Lanes4::load(peak + f);
        for (const Lanes4& a : acc) m = maxOf(m, a.absolute());
        m.store(peak + f);
    }
}

#if KOVA_LIMITER_AVX2
// The same kernels eight frames wide with fused multiply-adds, for processors that have them;
// chosen at run time. Their sums round slightly differently from the forms above.
__attribute__((target("avx2,fma"))) void bandLimitedChunkAvx2(const float* line, const float* taps,
                                                                std::uint32_t frames, float* y) {
    for (std::uint32_t f = 0; f < frames; f += 8) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        const float* x = line + f;
        std::uint32_t k = 0;
        for (; k + 4 <= kBandTaps; k += 4) {
            a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + k), _mm256_loadu_ps(x + k), a0);
            a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + k + 1), _mm256_loadu_ps(x + k + 1), a1);
            a2 = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + k + 2), _mm256_loadu_ps(x + k + 2), a2);
            a3 = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + k + 3), _mm256_loadu_ps(x + k + 3), a3);
        }
        for (; k < kBandTaps; ++k) a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + k), _mm256_loadu_ps(x + k), a0);
        _mm256_storeu_ps(y + f, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    }
}

// Carries the same target attribute as its caller so that it can be inlined there.
__attribute__((target("avx2,fma"))) inline __m256 magnitude(__m256 a) {
    return _mm256_max_ps(a, _mm256_sub_ps(_mm256_setzero_ps(), a));
}

__attribute__((target("avx2,fma"))) void truePeakChunkAvx2(const float* line, const float* taps,
                                                             std::uint32_t frames, float* peak) {
    const __m256 zero = _mm256_setzero_ps();
    for (std::uint32_t f = 0; f < frames; f += 8) {
        __m256 a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero, a6 = zero, a7 = zero;
        const float* y = line + kPeakHistory + f;
        for (std::uint32_t j = 0; j < kPhaseTaps; ++j) {
            const __m256 v = _mm256_loadu_ps(y - j);
            const float* t = taps + j * kPhases;
            a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(t), v, a0);
            a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(t + 1), v, a1);
            a2 = _mm256_fmadd_ps(_mm256_broadcast_ss(t + 2), v, a2);
            a3 = _mm256_fmadd_ps(_mm256_broadcast_ss(t + 3), v, a3);
            a4 = _mm256_fmadd_ps(_mm256_broadcast_ss(t + 4), v, a4);
            a5 = _mm256_fmadd_ps(_mm256_broadcast_ss(t + 5), v, a5);
            a6 = _mm256_fmadd_ps(_mm256_broadcast_ss(t + 6), v, a6);
            a7 = _mm256_fmadd_ps(_mm256_broadcast_ss(t + 7), v, a7);
        }
        __m256 m = _mm256_max_ps(_mm256_max_ps(magnitude(a0), magnitude(a1)), _mm256_max_ps(magnitude(a2), magnitude(a3)));
        m = _mm256_max_ps(m, _mm256_max_ps(_mm256_max_ps(magnitude(a4), magnitude(a5)),
                                           _mm256_max_ps(magnitude(a6), magnitude(a7))));
        _mm256_storeu_ps(peak + f, _mm256_max_ps(m, _mm256_loadu_ps(peak + f)));
    }
}

// FMA has a feature flag of its own, so AVX2 alone is not enough; running the wide kernels without
// either would stop on an illegal instruction.
bool hasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#endif

}  // namespace

// Storage is rounded up to a power of two, but maxDelay keeps the size asked for. A delay set
// earlier survives, cut to the new maximum.
void LimiterDsp::DelayLine::allocate(std::uint32_t capacityAtLeast) {
    const std::uint32_t capacity = nextPowerOfTwo(std::max<std::uint32_t>(capacityAtLeast, 1));
    buffer.assign(capacity, 0.0f);
    mask = capacity - 1;
    write = 0;
    maxDelay = capacityAtLeast;
    if (delay > maxDelay) delay = maxDelay;
}

void LimiterDsp::DelayLine::free() {
    // Swapping with an empty vector gives the memory back, which clear() on the vector would not.
    // A freed line must not be pushed to, and process keeps to that by using only the first
    // channels_ channels.
    std::vector<float>().swap(buffer);
    mask = 0;
    write = 0;
    delay = 0;
    maxDelay = 0;
}

// The delay stays set, so the next `delay` pushes return zeros.
void LimiterDsp::DelayLine::clear() {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    write = 0;
}

// Starts as a one-sample average holding 1, meaning no gain reduction. The capacity bounds the
// lengths fill accepts later.
void LimiterDsp::BoxFilter::allocate(std::uint32_t capacity) {
    ring.assign(capacity, 1.0f);
    length = 1;
    pos = 0;
    sum = 1.0;
    reciprocal = 1.0;
}

// Makes the filter behave as if it had seen `value` forever, so the output starts there without a
// step. A length of 0 or above the capacity falls back to 1, which passes values straight through.
void LimiterDsp::BoxFilter::fill(std::uint32_t newLength, float value) {
    const auto capacity = static_cast<std::uint32_t>(ring.size());
    length = (newLength == 0 || newLength > capacity) ? 1 : newLength;
    std::fill(ring.begin(), ring.begin() + length, value);
    pos = 0;
    sum = static_cast<double>(value) * length;
    reciprocal = 1.0 / static_cast<double>(length);
}

// Only the first `length` entries belong to the average; the rest of the ring is spare capacity.
// process calls this before it pushes anything.
void LimiterDsp::BoxFilter::resum() {
    // Running sums drift; start every block from the exact sum of what is stored.
    double s = 0.0;
    for (std::uint32_t i = 0; i < length; ++i) s += static_cast<double>(ring[i]);
    sum = s;
}

// The baseline kernels are set first and replaced only if the processor supports the wide ones, so
// the pointers are valid on every build.
LimiterDsp::LimiterDsp() : bandKernel_(&bandLimitedChunk), peakKernel_(&truePeakChunk) {
#if KOVA_LIMITER_AVX2
    if (hasAvx2()) {
        bandKernel_ = &bandLimitedChunkAvx2;
        peakKernel_ = &truePeakChunkAvx2;
    }
#endif
}

void LimiterDsp::useBaselineKernels() {
    bandKernel_ = &bandLimitedChunk;
    peakKernel_ = &truePeakChunk;
}

void LimiterDsp::designFilters() {
    // Band limit: Kaiser-windowed sinc, cutoff 0.88 of Nyquist, linear phase, unity at DC.
    const double beta = 6.5;
    const double norm = besselI0(beta);
    std::array<double, kBandTaps> b{};
    double total = 0.0;
    for (std::uint32_t k = 0; k < kBandTaps; ++k) {
        const double m = static_cast<double>(k) - static_cast<double>(kBandCentre);
        const double r = m / static_cast<double>(kBandCentre);
        // The window is widest at the centre tap and narrows to both ends, where r is -1 or 1. The
        // max keeps rounding from putting a negative number under the root.
        b[k] = 0.88 * sinc(0.88 * m, 1e-12) * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        total += b[k];
    }
    // Dividing by the sum makes the taps add up to 1, so a constant signal passes at its own
    // level.
    for (std::uint32_t k = 0; k < kBandTaps; ++k) band_[k] = static_cast<float>(b[k] / total);
    // The kernels walk the line from oldest to newest, so they need the taps back to front.
    for (std::uint32_t k = 0; k < kBandTaps; ++k) bandReversed_[k] = band_[kBandTaps - 1 - k];

    // True peak: 8-phase interpolator, 40 taps per phase, Kaiser-windowed.
    const double tpBeta = 5.0;
    const double tpNorm = besselI0(tpBeta);
    const double half = (kPhases * kPhaseTaps - 1) / 2.0;  // 159.5
    for (std::uint32_t n = 0; n < kPhases * kPhaseTaps; ++n) {
        // The centre falls between two taps, so m is never 0. The filter's delay of 159.5 / 8,
        // about 20 samples, is what setLookahead allows for.
        const double m = static_cast<double>(n) - half;
        const double r = m / half;
        const double h = sinc(m / kPhases, 1e-9) * besselI0(tpBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / tpNorm;
        truePeakTaps_[n] = static_cast<float>(h);
    }
    designed_ = true;
}

bool LimiterDsp::prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate,
                         float lookaheadMs) {
    // This has to come before the clamp, whose comparisons would let a NaN through.
    if (!std::isfinite(lookaheadMs)) lookaheadMs = kMinLookaheadMs;
    lookaheadMs = std::clamp(lookaheadMs, kMinLookaheadMs, kMaxLookaheadMs);
    if (channels == 0) channels = kDefaultChannels;
    if (channels > kMaxChannels) channels = kMaxChannels;
    if (sampleRate == 0) sampleRate = kDefaultRate;
    if (maxBlockFrames == 0) maxBlockFrames = kDefaultBlock;

    const auto lookaheadSamples = [&](float ms) {
        // At 48000 Hz, 0.5 ms gives 24 samples and 5 ms gives 240.
        return roundToSamples(static_cast<double>(ms) * 0.001 * static_cast<double>(sampleRate));
    };

    // Any other change, even of the block size alone, takes the full path below and resets the
    // signal.
    if (prepared_ && channels == channels_ && sampleRate == sampleRate_ && maxBlockFrames == maxBlockFrames_) {
        // Same format: keep the running gain, only move the lookahead.
        if (std::fabs(lookaheadMs - lookaheadMs_) < 1e-6f) return true;
        lookaheadMs_ = lookaheadMs;
        setLookahead(lookaheadSamples(lookaheadMs));
        return true;
    }

    channels_ = channels;
    sampleRate_ = sampleRate;
    maxBlockFrames_ = maxBlockFrames;
    lookaheadMs_ = lookaheadMs;
    const double rate = static_cast<double>(sampleRate);
    maxLookahead_ = roundToSamples(rate * 0.005);
    // At 48000 Hz the longest lookahead is 240 samples and the capacity 244, which each line
    // stores in 256 slots.
    delayCapacity_ = maxLookahead_ + 4;
    hold10ms_ = roundToSamples(rate * 0.01);

    for (std::uint32_t c = 0; c < kMaxChannels; ++c) {
        if (c < channels_) {
            channel_[c].limited.allocate(delayCapacity_);
            channel_[c].fullBand.allocate(delayCapacity_);
        } else {
            channel_[c].limited.free();
            channel_[c].fullBand.free();
        }
    }
    // Both designs are relative to the sample rate, so they are made once and kept across format
    // changes.
    if (!designed_) designFilters();
    ceilingDelay_.allocate(delayCapacity_);

    // The queue briefly holds one entry more than the window, hold10ms_ + lookahead_ + 2 at most,
    // which fits for any lookahead up to maxLookahead_.
    const std::uint32_t queue = hold10ms_ + 3 + delayCapacity_;
    minValues_.assign(queue, 1.0f);
    minStamps_.assign(queue, 0);

    box1_.allocate(maxLookahead_ + 5);
    box2_.allocate(maxLookahead_ + 5);

    // These are one-pole decays per frame: a time constant of 20 ms for the ceiling, 10 ms for the
    // drive and 500 ms for the envelope of the removed highs.
    ceilingCoeff_ = static_cast<float>(std::exp(-50.0 / rate));
    driveCoeff_ = static_cast<float>(std::exp(-100.0 / rate));
    hfCoeff_ = static_cast<float>(std::exp(-2.0 / rate));
    // A full fade in takes 20 ms, or 960 frames at 48000 Hz.
    fadeInStep_ = static_cast<float>(50.0 / rate);
    // The release coefficient depends on the sample rate, so it must be computed again even if the
    // settings have not moved.
    cacheValid_ = false;

    // The order matters: setLookahead needs the capacities and buffers from above, and reset
    // refills the box filters at the lengths that setLookahead chose.
    setLookahead(lookaheadSamples(lookaheadMs));
    reset();
    prepared_ = true;
    return true;
}

void LimiterDsp::setLookahead(std::uint32_t samples) {
    lookahead_ = std::max<std::uint32_t>(1, samples);
    const std::uint32_t delay = std::min(delayCapacity_, lookahead_);
    for (std::uint32_t c = 0; c < channels_; ++c) {
        channel_[c].limited.setDelay(delay);
        channel_[c].fullBand.setDelay(delay);
    }
    ceilingDelay_.setDelay(delay);
    // A peak's target must last until the peak leaves the delay line lookahead_ frames later, and
    // the extra 10 ms keeps the gain from rising between the peaks of low notes.
    window_ = hold10ms_ + 1 + lookahead_;
    emptyMinimum();
    // The true-peak estimate lags about 20 samples behind; the ramp ends that much earlier.
    smoothing_ = lookahead_ >= 21 ? lookahead_ - 19 : 1;
    // Two averages in a row span the sum of their lengths less one, and that must equal
    // smoothing_. A lookahead of 24 gives smoothing_ 5 and two lengths of 3. For a peak at frame t
    // they cover t + 20 to t + 24, just after the estimate has arrived and up to the frame where
    // the peak is played.
    const std::uint32_t first = (smoothing_ + 1) / 2;
    // The rings are empty until prepare has run. Filling them with the current gain lets a
    // lookahead change go on from the same level.
    if (!box1_.ring.empty()) box1_.fill(first, gain_);
    if (!box2_.ring.empty()) box2_.fill(smoothing_ - first + 1, gain_);
    holdReset_ = hold10ms_ + lookahead_ + 1;
    // The fade out completes within smoothing_ frames, no longer than the lookahead, so it is done
    // before the loud sample comes out of the delay.
    fadeOutStep_ = 1.0f / static_cast<float>(smoothing_);
}

// Stamps are compared with counter_, so the queue and the counter have to restart together. The
// next frame's minimum is then its own target.
void LimiterDsp::emptyMinimum() {
    minHead_ = 0;
    minCount_ = 0;
    counter_ = 0;
}

void LimiterDsp::clearSignalState() {
    for (std::uint32_t c = 0; c < channels_; ++c) {
        channel_[c].limited.clear();
        channel_[c].fullBand.clear();
    }
    ceilingDelay_.clear();
    // The filter lines are fixed arrays present for all channels, so they are cleared beyond
    // channels_ too.
    for (Channel& ch : channel_) {
        ch.bandLine.fill(0.0f);
        ch.peakLine.fill(0.0f);
    }
}

// Format, lookahead and computed parameter targets stay as they are; only what depends on past
// audio goes back to rest.
void LimiterDsp::reset() {
    clearSignalState();
    releasedGain_ = 1.0f;
    gain_ = 1.0f;
    hfEnvelope_ = 0.0f;
    blend_ = 1.0f;
    hold_ = 0;
    emptyMinimum();
    if (!box1_.ring.empty()) box1_.fill(box1_.length, 1.0f);
    if (!box2_.ring.empty()) box2_.fill(box2_.length, 1.0f);
    // Makes the next block take over ceiling and drive directly instead of gliding from old
    // values.
    snap_ = true;
    gainReductionDb_.store(0.0f, std::memory_order_relaxed);
}

// Buffers stay allocated. With prepared_ off, process does nothing, and the next prepare takes its
// full path even for the same format.
void LimiterDsp::release() {
    reset();
    prepared_ = false;
}

void LimiterDsp::computeTargets(const LimiterSettings& settings) {
    // 10^x and exp only when a value really moved.
    if (!cacheValid_ || std::fabs(settings.ceilingDb - cachedCeilingDb_) >= 1e-6f) {
        cachedCeilingDb_ = settings.ceilingDb;
        ceilingTarget_ = std::pow(10.0f, settings.ceilingDb / 20.0f);
    }
    if (!cacheValid_ || std::fabs(settings.releaseMs - cachedReleaseMs_) >= 1e-6f) {
        cachedReleaseMs_ = settings.releaseMs;
        // With 110 ms at 48000 Hz this is exp(-1/5280), about 0.99981. A release of 0 or less
        // gives 0, so the gain recovers at once.
        releaseCoeff_ = settings.releaseMs > 0.0f
                            ? std::exp(-1.0f / (0.001f * settings.releaseMs * static_cast<float>(sampleRate_)))
                            : 0.0f;
    }
    if (!cacheValid_ || std::fabs(settings.driveDb - cachedDriveDb_) >= 1e-6f) {
        cachedDriveDb_ = settings.driveDb;
        driveTarget_ = std::pow(10.0f, settings.driveDb / 20.0f);
    }
    cacheValid_ = true;
}

void LimiterDsp::process(float* out, const float* in, std::uint32_t frames, std::uint32_t channels,
                         const LimiterSettings& settings) {
    // Channels past the prepared count have no filter state and are only copied at the end of each
    // frame.
    const std::uint32_t used = std::min(channels, channels_);
    if (frames == 0 || used == 0 || out == nullptr || in == nullptr || !prepared_) return;

    computeTargets(settings);
    if (snap_) {
        ceiling_ = ceilingTarget_;
        drive_ = driveTarget_;
        snap_ = false;
    }
    const bool truePeakOn = settings.truePeak >= 0.5f;
    box1_.resum();
    box2_.resum();

    // Hot state in locals for the frame loops.
    const float ceilingTarget = ceilingTarget_;
    const float driveTarget = driveTarget_;
    const float releaseCoeff = releaseCoeff_;
    float ceiling = ceiling_;
    float drive = drive_;
    float releasedGain = releasedGain_;
    float gain = gain_;
    float hf = hfEnvelope_;
    float blend = blend_;
    std::uint32_t hold = hold_;
    std::uint64_t counter = counter_;
    std::uint32_t head = minHead_;
    std::uint32_t count = minCount_;
    const auto queueSize = static_cast<std::uint32_t>(minValues_.size());
    float* const minValues = minValues_.data();
    std::uint64_t* const minStamps = minStamps_.data();
    float smallestGain = 1.0f;

    const float* const bandReversed = bandReversed_.data();
    const BandKernel bandKernel = bandKernel_;
    const PeakKernel peakKernel = peakKernel_;
    constexpr std::uint32_t kLane = kChunk + kSlack;
    const float* const taps = truePeakTaps_.data();
    Scratch& sc = scratch_;

    // Chunks of frames in two passes: the filters of each channel run over the whole chunk
    // (independent frames, so the processor overlaps them), then the gain runs frame by frame.
    for (std::uint32_t start = 0; start < frames; start += kChunk) {
        const std::uint32_t n = std::min(kChunk, frames - start);
        const float* chunkIn = in + static_cast<std::size_t>(start) * channels;
        float* chunkOut = out + static_cast<std::size_t>(start) * channels;

        for (std::uint32_t f = 0; f < n; ++f) {
            const float nextCeiling = (ceiling - ceilingTarget) * ceilingCoeff_ + ceilingTarget;
            // Near the target a step can round to nothing and the glide would stop just short of
            // it; jumping there makes it arrive exactly. The drive and the released gain do the
            // same.
            ceiling = nextCeiling == ceiling ? ceilingTarget : nextCeiling;
            const float nextDrive = (drive - driveTarget) * driveCoeff_ + driveTarget;
            drive = nextDrive == drive ? driveTarget : nextDrive;
            sc.ceiling[f] = ceiling;
            sc.drive[f] = drive;
            sc.samplePeak[f] = 0.0f;
            sc.truePeak[f] = 0.0f;
            sc.hfPeak[f] = 0.0f;
        }

        for (std::uint32_t c = 0; c < used; ++c) {
            Channel& ch = channel_[c];
            float* limited = sc.limited.data() + c * kLane;
            float* centre = sc.centre.data() + c * kLane;
            float* bandLine = ch.bandLine.data();
            float* peakLine = ch.peakLine.data();
            for (std::uint32_t f = 0; f < n; ++f)
                bandLine[kBandHistory + f] = finiteOrZero(chunkIn[static_cast<std::size_t>(f) * channels + c]) * sc.drive[f];
            bandKernel(bandLine, bandReversed, n, limited);
            for (std::uint32_t f = 0; f < n; ++f) {
                const float y = limited[f];
                const float x48 = bandLine[kBandHistory - kBandCentre + f];  // the centre tap, aligned with y
                centre[f] = x48;
                peakLine[kPeakHistory + f] = y;
                // The maximum runs over all channels, so a peak in one lowers the gain of every
                // channel alike and the balance between them holds.
                sc.samplePeak[f] = std::max(sc.samplePeak[f], std::fabs(y));
                sc.hfPeak[f] = std::max(sc.hfPeak[f], std::fabs(x48 - y));
            }
            if (truePeakOn) peakKernel(peakLine, taps, n, sc.truePeak.data());
            // Keep the newest samples as the next chunk's history.
            std::memmove(bandLine, bandLine + n, kBandHistory * sizeof(float));
            // The history moves on even with true peak off, so turning it on finds real samples
            // behind the first frame. The regions can overlap, hence memmove.
            std::memmove(peakLine, peakLine + n, kPeakHistory * sizeof(float));
        }

        for (std::uint32_t f = 0; f < n; ++f) {
            const float c0 = sc.ceiling[f];
            const float samplePeak = sc.samplePeak[f];
            // A peak of 1.6 under a ceiling of 0.8 gives 0.5. Silence takes the first branch, so
            // there is no division by zero.
            float target = samplePeak <= c0 ? 1.0f : c0 / samplePeak;
            float level = samplePeak;
            if (truePeakOn) {
                const float truePeak = sc.truePeak[f];
                level = std::max(samplePeak, kTruePeakLevelScale * truePeak);
                if (truePeak > kTruePeakTarget * c0) target = std::min(target, kTruePeakTarget * c0 / truePeak);
            }

            // Rises at once and falls slowly, so short bursts of highs still count for a while.
            hf = std::max(hf * hfCoeff_, sc.hfPeak[f]);

            // Fade to the band-limited signal while the removed highs could push the full band over.
            if (level + 2.0f * hf > c0) {
                // Every loud frame restarts the full count. At 48000 Hz and a lookahead of 24 the
                // fade in begins on the 505th quiet frame in a row.
                hold = holdReset_;
                blend = std::max(0.0f, blend - fadeOutStep_);
            } else if (hold > 0) {
                --hold;
                blend = hold == 0 ? std::min(1.0f, blend + fadeInStep_) : std::max(0.0f, blend - fadeOutStep_);
            } else {
                blend = std::min(1.0f, blend + fadeInStep_);
            }

            // Minimum of the target gain over the last W frames (monotonic queue).
            const auto wrap = [queueSize](std::uint32_t i) { return i >= queueSize ? i - queueSize : i; };
            while (count > 0 && minValues[wrap(head + count - 1)] >= target) --count;
            // The loop above dropped entries at or above the new target, since they can never be
            // the minimum again. The values left rise from head to tail, so the head is the
            // smallest.
            const std::uint32_t slot = wrap(head + count);
            minValues[slot] = target;
            minStamps[slot] = counter;
            ++count;
            // One frame enters per step, so at most one can expire. With a window of 505, an entry
            // stamped 0 leaves when the counter reaches 505.
            if (minStamps[head] + window_ <= counter) {
                head = wrap(head + 1);
                --count;
            }
            ++counter;
            const float minimum = minValues[head];

            // Recovery is gradual, but a drop is taken at once; the two box filters turn that drop
            // into a ramp.
            if (releasedGain <= minimum) {
                const float next = (releasedGain - minimum) * releaseCoeff + minimum;
                releasedGain = next == releasedGain ? minimum : next;
            } else {
                releasedGain = minimum;
            }

            // Rounding in the running sums could put the average slightly above 1, which would
            // amplify.
            gain = std::min(1.0f, box2_.push(box1_.push(releasedGain)));
            smallestGain = std::min(smallestGain, gain);

            // The ceiling is delayed as long as the audio, so each sample is clipped at the
            // ceiling it was measured against.
            const float clip = ceilingDelay_.push(c0);
            const float* frameIn = chunkIn + static_cast<std::size_t>(f) * channels;
            float* frameOut = chunkOut + static_cast<std::size_t>(f) * channels;
            for (std::uint32_t c = 0; c < used; ++c) {
                Channel& ch = channel_[c];
                // Both lines are pushed on every frame whatever the blend is, or they would fall
                // out of step with each other.
                const float yd = ch.limited.push(sc.limited[c * kLane + f]);
                const float xd = ch.fullBand.push(sc.centre[c * kLane + f]);
                const float s = blend < 1.0f ? yd + (xd - yd) * blend : xd;
                frameOut[c] = std::clamp(s * gain, -clip, clip);
            }
            // Reads and writes the same frame, so it also works when out and in are one buffer.
            for (std::uint32_t c = used; c < channels; ++c) frameOut[c] = finiteOrZero(frameIn[c]);
        }
    }

    ceiling_ = ceiling;
    drive_ = drive;
    releasedGain_ = releasedGain;
    gain_ = gain;
    // Dropping a tiny envelope to zero between blocks keeps a long silence from decaying into slow
    // denormal numbers.
    hfEnvelope_ = hf < 1e-20f ? 0.0f : hf;
    blend_ = blend;
    hold_ = hold;
    counter_ = counter;
    minHead_ = head;
    minCount_ = count;
    // A smallest gain of 0.5 reports about 6.02 dB. A gain one rounding step below 1 still counts
    // as no reduction.
    gainReductionDb_.store(smallestGain < 0.9999999f ? -20.0f * std::log10(smallestGain) : 0.0f,
                           std::memory_order_relaxed);
}

}  // namespace kova
