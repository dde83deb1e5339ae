// What the noise-reduction effect asks of a denoiser: fixed frames at the backend's own
// rate in, denoised frames (and, when it has one, a voice probability) out.
#pragma once

#include <cstdint>

namespace kova {

struct NRBackendInfo {
    const char* name = "";
    std::uint32_t sampleRate = 0;
    std::uint32_t frameSize = 0;
    float latencyMs = 0.0f;  // one frame of buffering included
    bool flag = false;       // no caller reads it
    std::uint32_t latencySamples = 0;
};

class NRBackend {
public:
    virtual ~NRBackend() = default;
    virtual NRBackendInfo info() const = 0;
    // Loads the model (null or empty: the backend's default); may be called again.
    virtual bool init(const char* modelPath) = 0;
    // One frame of frameSize samples; the voice probability 0..1, or 0 without one.
    virtual float process(const float* in, float* out) = 0;
    virtual bool providesVad() const = 0;
    virtual bool isReady() const = 0;
    virtual void reset() = 0;
    virtual void release() = 0;
    virtual bool copyStateFrom(NRBackend* other) = 0;
    virtual bool isHealthy() const = 0;
    virtual bool hasSpectralTap() const = 0;
    // 481 complex bins, real and imaginary interleaved, or null.
    virtual const float* spectralTap() const = 0;
};

}  // namespace kova
