/*
 * Shifts pitch by writing input into a ring one sample at a time and reading it back at `ratio`
 * samples per step. The differing speeds make the read tap drift towards the writer, and process()
 * then crossfades to a fresh tap half a ring behind. isPassthrough() is what refreshes the flag
 * that process() and latencySamples() use, so it has to be called after setPitch() for a change to
 * take effect there.
 */
#include "engine/voice/pitch/pitch_shift_backend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kova {

namespace {

// The order of the loops matters: a tiny negative p plus 4096 can round to exactly 4096, which the
// second loop brings to 0.
float wrapRing(float p) {
    constexpr float size = static_cast<float>(PitchShiftBackend::kRingSize);
    while (p < 0.0f) p += size;
    while (p >= size) p -= size;
    return p;
}

}  // namespace

bool PitchShiftBackend::initialize(const char* voiceModelPath) {
    (void)voiceModelPath;
    release();
    sampleRate = 48000;
    ring.assign(kRingSize, 0.0f);
    readPos = kTapDistance;
    fadeFrom = 0.0f;
    writePos = 0;
    fadeIndex = 0;
    fading = false;
    initialized = true;
    return true;
}

void PitchShiftBackend::setPitch(float newSemitones, float newFormant) {
    semitones = newSemitones;
    formant = newFormant;
    // +12 semitones gives 2 and -12 gives 0.5; the clamp limits the shift to two octaves each way.
    ratio = std::clamp(std::exp2(newSemitones / 12.0f), 0.25f, 4.0f);
}

bool PitchShiftBackend::isPassthrough() {
    passthrough = std::fabs(semitones) < 0.01f;
    return passthrough;
}

float PitchShiftBackend::tap(float position) const {
    const float p = wrapRing(position);
    const auto i = static_cast<std::uint32_t>(p) & kRingMask;
    const float f = p - static_cast<float>(i);
    return (1.0f - f) * ring[i] + f * ring[(i + 1) & kRingMask];
}

std::uint32_t PitchShiftBackend::process(const float* in, float* out, std::uint32_t frames) {
    if (!initialized || frames == 0) return 0;
    constexpr float fadeStep = std::numbers::pi_v<float> / 512.0f;  // a quarter turn over 256 samples
    for (std::uint32_t n = 0; n < frames; ++n) {
        // Read before out[n] is written, so in and out may be the same buffer.
        const float x = in[n];
        ring[writePos] = x;
        writePos = (writePos + 1) & kRingMask;
        if (!fading) {
            const float d = wrapRing(static_cast<float>(writePos) - readPos);
            // d is how far the tap trails the writer. A fast tap shrinks it below 512; a slow one
            // lets it grow past 3584, where the writer is about to lap it.
            if (d < kNearWriter || d > static_cast<float>(kRingSize) - kNearWriter) {
                fadeFrom = readPos;
                readPos = wrapRing(static_cast<float>(writePos) - kTapDistance);
                fadeIndex = 0;
                fading = true;
            }
        }
        float y;
        if (fading) {
            const float t = static_cast<float>(fadeIndex) * fadeStep;
            // The squared gains sum to 1, which holds the power steady when the two taps are
            // uncorrelated.
            y = std::cos(t) * tap(fadeFrom) + std::sin(t) * tap(readPos);
            fadeFrom = wrapRing(fadeFrom + ratio);
            if (++fadeIndex >= kFadeLength) fading = false;
        } else {
            y = tap(readPos);
        }
        // Only the output is replaced; ring and taps keep running, so leaving passthrough finds
        // current history.
        if (passthrough) y = x;
        out[n] = y;
        readPos = wrapRing(readPos + ratio);
    }
    return frames;
}

void PitchShiftBackend::reset() {
    if (!initialized) return;
    std::fill(ring.begin(), ring.end(), 0.0f);
    writePos = 0;
    fadeIndex = 0;
    fading = false;
    readPos = kTapDistance;
    fadeFrom = 0.0f;
}

void PitchShiftBackend::release() {
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<float>().swap(ring);
    initialized = false;
}

}  // namespace kova
