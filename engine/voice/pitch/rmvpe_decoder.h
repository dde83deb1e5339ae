// f0 per 10 ms frame from the RMVPE pitch model: a 128-band log-mel front end at 16 kHz, the
// model run through its session, and the decoding of its 360-bin salience.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/voice/kernels/fft1024.h"

namespace kova {

class OnnxSession;

class RmvpeDecoder {
public:
    static constexpr std::uint32_t kBands = 128;
    static constexpr std::uint32_t kBins = 360;
    static constexpr std::uint32_t kFftBins = 513;
    static constexpr std::uint32_t kHop = 160;

    float threshold = 0.03f;

    // Keeps the (non-owning) session; false and no session when it is null.
    bool init(OnnxSession* session);
    bool usable() const { return session_ != nullptr; }

    // T = floor(L / 160) frames of f0 (Hz, 0 unvoiced); 0 without a session, pointer or frame.
    // All zeros when the model run fails.
    std::uint32_t estimate(const float* samples, std::uint32_t count, float* f0);

    // The front end alone: fills the log-mel buffer ([band][Tp], padded) and returns T.
    std::uint32_t computeLogMel(const float* samples, std::uint32_t count);
    // Decodes T frames of a bin-major salience with rows `rowLength` long.
    void decode(const float* salience, std::uint32_t frames, std::uint32_t rowLength, float* f0) const;

    const std::vector<float>& logMel() const { return logMel_; }
    std::uint32_t paddedFrames() const { return padded_; }
    const std::vector<float>& melBank() const { return melBank_; }

    static float binToHz(double bin);

private:
    void buildTables();

    OnnxSession* session_ = nullptr;
    Fft1024 fft_;
    std::vector<float> window_;
    std::vector<float> melBank_;                 // kBands × kFftBins, band-major
    std::vector<std::uint32_t> bandFirst_, bandEnd_;  // the non-zero bins of each band
    std::vector<float> re_, im_, power_;
    std::vector<float> logMel_, salience_;
    std::uint32_t padded_ = 0;
};

}  // namespace kova
