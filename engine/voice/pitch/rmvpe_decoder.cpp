/*
 * Estimates a pitch track with a neural model. estimate() turns samples into a log-mel matrix,
 * runs the ONNX session on it and decodes the returned salience grid into one frequency per frame,
 * 0 meaning no clear pitch. Both matrices are stored row by row, one row per band or bin, with
 * `padded_` frames in each; computeLogMel() sets that length, so it must run before the buffers
 * are sized or read. init() keeps only a pointer, so the session must outlive its use here.
 */
#include "engine/voice/pitch/rmvpe_decoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "engine/effects/nr/onnx_session.h"

namespace kova {

namespace {

constexpr std::uint32_t kFft = Fft1024::kSize;
constexpr float kLogFloor = -11.512925f;  // ln(0.00001)

double melOf(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double hzOfMel(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

}  // namespace

// Bins are 20 cents apart, measured from 10 Hz: bin 0 is about 31.7 Hz, and bin 60 is an octave
// higher at about 63.4 Hz.
float RmvpeDecoder::binToHz(double bin) { return static_cast<float>(10.0 * std::exp2((20.0 * bin + 1997.3794) / 1200.0)); }

void RmvpeDecoder::buildTables() {
    // The size checks make repeated calls cheap, so init() and computeLogMel() can both call this.
    if (window_.size() != kFft) {
        window_.resize(kFft);
        // Dividing by 1023 makes the window symmetric, with zero at both ends.
        for (std::uint32_t i = 0; i < kFft; ++i)
            window_[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / 1023.0)));
    }
    if (melBank_.size() != std::size_t{kBands} * kFftBins) {
        melBank_.assign(std::size_t{kBands} * kFftBins, 0.0f);
        bandFirst_.assign(kBands, 0);
        bandEnd_.assign(kBands, 0);
        double edges[kBands + 2];
        const double low = melOf(30.0), high = melOf(8000.0);
        // Edges are evenly spaced in mel, then converted to fractional FFT bins at 16 kHz: 8000 Hz
        // lands on bin 512. Neighbouring bands share edges, so the triangles overlap.
        for (std::uint32_t e = 0; e < kBands + 2; ++e)
            edges[e] = hzOfMel(low + (high - low) * e / (kBands + 1)) * kFft / 16000.0;
        for (std::uint32_t b = 0; b < kBands; ++b) {
            const double lower = edges[b], centre = edges[b + 1], upper = edges[b + 2];
            std::uint32_t first = kFftBins, end = 0;
            for (std::uint32_t j = 0; j < kFftBins; ++j) {
                double w = 0.0;
                if (lower < j && j < centre) {
                    w = (j - lower) / (centre - lower);
                } else if (centre <= j && j < upper) {
                    w = (upper - j) / (upper - centre);
                }
                if (w != 0.0) {
                    // Remembers the span of nonzero weights, so computeLogMel() can skip the rest
                    // of the row.
                    first = std::min(first, j);
                    end = j + 1;
                }
                melBank_[std::size_t{b} * kFftBins + j] = static_cast<float>(w);
            }
            // A band too narrow to contain a bin gets the empty range 0 to 0 and later yields the
            // log floor.
            bandFirst_[b] = first < end ? first : 0;
            bandEnd_[b] = end;
        }
    }
}

bool RmvpeDecoder::init(OnnxSession* session) {
    if (session == nullptr) {
        session_ = nullptr;
        return false;
    }
    session_ = session;
    buildTables();
    re_.assign(kFft, 0.0f);
    im_.assign(kFft, 0.0f);
    power_.assign(kFftBins, 0.0f);
    return true;
}

std::uint32_t RmvpeDecoder::computeLogMel(const float* samples, std::uint32_t count) {
    buildTables();
    re_.resize(kFft);
    im_.resize(kFft);
    power_.resize(kFftBins);
    const std::uint32_t frames = count / kHop;
    // Rounds up to a multiple of 32: 100 frames become 128.
    padded_ = (frames + 31) / 32 * 32;
    if (logMel_.size() < std::size_t{kBands} * padded_) logMel_.resize(std::size_t{kBands} * padded_);
    for (std::uint32_t t = 0; t < frames; ++t) {
        // Centres frame t on sample t * kHop. Frame 0 starts at -512, and positions outside the
        // input read as zero.
        const std::int64_t start = std::int64_t{t} * kHop - 512;
        for (std::uint32_t i = 0; i < kFft; ++i) {
            const std::int64_t n = start + i;
            re_[i] = n >= 0 && n < count ? samples[n] * window_[i] : 0.0f;
            im_[i] = 0.0f;
        }
        fft_.forward(re_.data(), im_.data());
        for (std::uint32_t j = 0; j < kFftBins; ++j) power_[j] = re_[j] * re_[j] + im_[j] * im_[j];
        for (std::uint32_t b = 0; b < kBands; ++b) {
            const float* weights = melBank_.data() + std::size_t{b} * kFftBins;
            double value = 0.0;
            for (std::uint32_t j = bandFirst_[b]; j < bandEnd_[b]; ++j)
                value += static_cast<double>(weights[j]) * static_cast<double>(power_[j]);
            // The lower bound keeps the logarithm finite in silence and matches kLogFloor.
            logMel_[std::size_t{b} * padded_ + t] = static_cast<float>(std::log(std::max(value, 0.00001)));
        }
    }
    // Padding columns get the value of silence. The buffer is reused, so they could otherwise hold
    // frames of an earlier call.
    for (std::uint32_t b = 0; b < kBands; ++b)
        std::fill(logMel_.begin() + static_cast<std::ptrdiff_t>(std::size_t{b} * padded_ + frames),
                  logMel_.begin() + static_cast<std::ptrdiff_t>(std::size_t{b + 1} * padded_), kLogFloor);
    return frames;
}

void RmvpeDecoder::decode(const float* salience, std::uint32_t frames, std::uint32_t rowLength, float* f0) const {
    for (std::uint32_t t = 0; t < frames; ++t) {
        std::uint32_t peakBin = 0;
        float peak = salience[t];
        for (std::uint32_t b = 1; b < kBins; ++b) {
            const float s = salience[std::size_t{b} * rowLength + t];
            // Strictly greater, so on a tie the lowest bin wins.
            if (s > peak) {
                peak = s;
                peakBin = b;
            }
        }
        // Written as a negation so that a NaN peak also counts as unvoiced.
        if (!(peak >= threshold)) {
            f0[t] = 0.0f;
            continue;
        }
        // The test avoids unsigned wraparound: a peak at bin 2 averages bins 0 to 6.
        const std::uint32_t from = peakBin >= 4 ? peakBin - 4 : 0;
        const std::uint32_t to = std::min(peakBin + 4, kBins - 1);
        double weights = 0.0, weighted = 0.0;
        for (std::uint32_t b = from; b <= to; ++b) {
            const double s = salience[std::size_t{b} * rowLength + t];
            weights += s;
            // Averaging in cents places the pitch between bins: equal salience at bins 100 and 101
            // alone gives the pitch of bin 100.5.
            weighted += s * (20.0 * b + 1997.3794);
        }
        // Falls back to the centre of the peak bin when the weights are too small to divide by.
        const double cents = weights > 1e-12 ? weighted / weights : 20.0 * peakBin + 1997.3794;
        f0[t] = static_cast<float>(10.0 * std::exp2(cents / 1200.0));
    }
}

std::uint32_t RmvpeDecoder::estimate(const float* samples, std::uint32_t count, float* f0) {
    // Returns before touching f0; otherwise f0 must have room for count / kHop values.
    if (session_ == nullptr || samples == nullptr || f0 == nullptr || count < kHop) return 0;
    const std::uint32_t frames = computeLogMel(samples, count);
    if (salience_.size() < std::size_t{kBins} * padded_) salience_.resize(std::size_t{kBins} * padded_);
    // The names are held as strings so the c_str() pointers stay valid through run().
    const std::string inputName = session_->inputNames().empty() ? "input" : session_->inputNames().front();
    const std::string outputName = session_->outputNames().empty() ? "output" : session_->outputNames().front();
    const char* inputNames[] = {inputName.c_str()};
    const char* outputNames[] = {outputName.c_str()};
    const float* inputs[] = {logMel_.data()};
    float* outputs[] = {salience_.data()};
    const std::vector<std::int64_t> inputShape{1, kBands, padded_};
    std::vector<std::int64_t> outputShape{1, kBins, padded_};
    // A failed run still yields a full-length track, all unvoiced, instead of stale values.
    if (!session_->run(inputNames, inputs, &inputShape, 1, outputNames, outputs, &outputShape, 1)) {
        std::fill(f0, f0 + frames, 0.0f);
        return frames;
    }
    // Decodes only the real frames; the padded columns are skipped through the row length.
    decode(salience_.data(), frames, padded_, f0);
    return frames;
}

}  // namespace kova
