// The DeepFilterNet3 streaming model as a noise-reduction backend: one 480-sample frame per
// run, its twelve state tensors carried by two bindings that swap them, and an optional
// spectral tap of 481 bins.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effects/nr/nr_backend.h"
#include "engine/effects/nr/onnx_session.h"

namespace kova {

// One recurrent tensor: the graph reads it under one name and writes its successor under the
// other.
struct Dfn3StateTensor {
    const char* inputName;
    const char* outputName;
    // Only the first rank entries count; the rest are 0.
    std::int64_t dims[4];
    std::int32_t rank;
    std::int32_t elements;
};

inline constexpr std::size_t kDfn3StateCount = 12;
extern const Dfn3StateTensor dfn3StateTensors[kDfn3StateCount];

class DFN3Backend final : public NRBackend {
public:
    static constexpr std::uint32_t kFrame = 480;
    // Three frames; the dry substitute in process() is delayed by the same amount.
    static constexpr std::uint32_t kLatency = 1440;
    // Counts failed runs in a row: after nine the backend is still healthy, after the tenth it is
    // not, and one success clears the count.
    static constexpr std::uint32_t kUnhealthyAfter = 10;

    DFN3Backend() = default;
    ~DFN3Backend() override;
    DFN3Backend(const DFN3Backend&) = delete;
    DFN3Backend& operator=(const DFN3Backend&) = delete;

    NRBackendInfo info() const override;
    bool init(const char* modelPath) override;
    float process(const float* in, float* out) override;
    bool providesVad() const override { return false; }
    // Follows the latest run, so it can turn false and later recover.
    bool isReady() const override { return ready_; }
    void reset() override;
    void release() override;
    bool copyStateFrom(NRBackend* other) override;
    bool isHealthy() const override { return failureCount_ < kUnhealthyAfter; }
    bool hasSpectralTap() const override { return hasTap_; }
    // Null after a failed run, so an older spectrum is not paired with the dry substitute.
    const float* spectralTap() const override { return hasTap_ && ready_ ? tapSpectrum_.data() : nullptr; }

    void resetState();
    // Test views.
    const std::vector<float>& stateA(std::size_t tensor) const { return stateA_[tensor]; }
    const std::vector<float>& stateB(std::size_t tensor) const { return stateB_[tensor]; }
    std::uint32_t failureCount() const { return failureCount_; }
    OnnxSession* session() const { return session_.get(); }
    std::int32_t binding(std::uint32_t which) const { return bindings_[which & 1u]; }
    std::uint32_t nextBinding() const { return nextBinding_; }

private:
    std::shared_ptr<OnnxSession> session_;
    // The bindings hold raw pointers into these vectors, so they must not be resized while bound.
    std::array<std::vector<float>, kDfn3StateCount> stateA_;
    std::array<std::vector<float>, kDfn3StateCount> stateB_;
    // Slots in the possibly shared session; negative means not bound.
    std::int32_t bindings_[2] = {-1, -1};
    std::uint32_t nextBinding_ = 0;
    std::vector<float> inputFrame_;
    std::vector<float> outputFrame_;
    std::vector<float> tapSpectrum_;
    bool hasTap_ = false;
    // Ring of the last four input frames.
    std::vector<float> dryHistory_;
    // Next slot to write, and so also the oldest frame.
    std::uint32_t dryIndex_ = 0;
    std::uint32_t failureCount_ = 0;
    bool ready_ = false;
};

}  // namespace kova
