// The engine's only gateway to ONNX Runtime: one loaded model, run plainly over float
// buffers, over typed tensors, or through pre-bound tensors that the real-time path reruns
// without allocating on the program's side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kova {

enum class OnnxProvider : std::uint32_t { TensorRT = 0, CUDA = 1, DirectML = 2, CPU = 3, Auto = 4 };

enum class OnnxElementType : std::uint32_t { Float32 = 0, Int64 = 1, Float16 = 2 };

struct OnnxTensorSpec {
    const char* name = nullptr;
    OnnxElementType type = OnnxElementType::Float32;
    void* data = nullptr;
    std::vector<std::int64_t> shape;  // outputs of runTyped: capacity in, resolved dimensions out
};

class OnnxSession {
public:
    static constexpr std::size_t kBindingSlots = 128;

    // From a model file (a drive path of the stand-in world) or from model bytes, which the
    // caller may free once the constructor returns. Both throw std::runtime_error.
    OnnxSession(const char16_t* modelPath, OnnxProvider provider, std::int32_t deviceIndex);
    OnnxSession(const void* modelBytes, std::size_t byteCount, OnnxProvider provider, std::int32_t deviceIndex);
    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;

    OnnxProvider provider() const;
    const std::vector<std::string>& inputNames() const;
    const std::vector<std::string>& outputNames() const;

    bool run(const char* const* inputNames, const float* const* inputData, const std::vector<std::int64_t>* inputShapes,
             std::size_t inputCount, const char* const* outputNames, float* const* outputData,
             std::vector<std::int64_t>* outputShapes, std::size_t outputCount);
    bool runTyped(const OnnxTensorSpec* inputs, std::size_t inputCount, OnnxTensorSpec* outputs,
                  std::size_t outputCount);

    // Tensors over the caller's buffers, which (with the name strings) must outlive the
    // binding. Returns the slot 0..127, or -1.
    std::int32_t createBinding(const OnnxTensorSpec* inputs, std::size_t inputCount, const OnnxTensorSpec* outputs,
                               std::size_t outputCount);
    // Real-time: one runtime run and nothing else; no lock. The binding's owner never
    // destroys it while a run of it may be in progress.
    bool runBinding(std::int32_t index);
    void destroyBinding(std::int32_t index);

private:
    struct Impl;

    void load(const char16_t* modelPath, const void* modelBytes, std::size_t byteCount, OnnxProvider provider,
              std::int32_t deviceIndex);
    void destroyImpl();

    Impl* impl_ = nullptr;
};

const char* onnxProviderName(OnnxProvider provider);

}  // namespace kova
