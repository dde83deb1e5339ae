// RNNoise as a noise-reduction backend: the main denoiser when DeepFilterNet3 is not to be
// had, and the voice-activity source beside a backend that has none.
#pragma once

#include <cstdint>

#include "engine/effects/nr/nr_backend.h"

struct DenoiseState;
struct RNNModel;

namespace kova {

class RNNoiseBackend final : public NRBackend {
public:
    RNNoiseBackend() = default;
    ~RNNoiseBackend() override;
    RNNoiseBackend(const RNNoiseBackend&) = delete;
    RNNoiseBackend& operator=(const RNNoiseBackend&) = delete;

    NRBackendInfo info() const override;
    bool init(const char* modelPath) override;
    float process(const float* in, float* out) override;
    bool providesVad() const override { return true; }
    bool isReady() const override { return handle_.state != nullptr; }
    void reset() override;
    void release() override;
    bool copyStateFrom(NRBackend* other) override;
    bool isHealthy() const override { return handle_.state != nullptr; }
    bool hasSpectralTap() const override { return false; }
    const float* spectralTap() const override { return nullptr; }

private:
    struct Handle {
        DenoiseState* state = nullptr;
        RNNModel* model = nullptr;  // null: the built-in model
    };
    std::int32_t frameSize() const { return frameSize_ > 0 ? frameSize_ : 480; }

    Handle handle_;
    std::int32_t frameSize_ = 0;
};

}  // namespace kova
