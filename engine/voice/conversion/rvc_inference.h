// One 200 ms chunk of retrieval-based voice conversion: 48 → 16 kHz, content features over a
// 500 ms context, retrieval blend, pitch, the half-precision generator, 40 → 48 kHz, formant,
// post filter and loudness match.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/voice/conversion/rvc_backend_state.h"

namespace kova {

struct RvcChunkProfile {
    explicit RvcChunkProfile(RvcBackendState& s);
    ~RvcChunkProfile();
    static std::uint64_t now();

    RvcBackendState& state;
    std::uint64_t t[7];
    bool silent = false;
    bool voiced = false;
};

void logRvcChunkProfile(RvcChunkProfile& profile);

namespace RvcInference {
// True when `out` (9600 samples) was written; false on failure (out unspecified).
bool run(RvcBackendState& s, const float* in, float* out);
}  // namespace RvcInference

// The generator's coarse pitch (1..255) of an f0 in Hz.
std::int64_t rvcCoarsePitch(float f0);

// The noise the generator's "rnd" input takes: this thread's next value.
float rvcNoiseValue();

}  // namespace kova
