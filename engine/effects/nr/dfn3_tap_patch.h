// Declares the DeepFilterNet3 graph's internal enhanced spectrum as an extra graph output
// by editing the model's protocol-buffer bytes (no ONNX library needed).
#pragma once

#include <cstdint>
#include <vector>

namespace kova {

inline constexpr const char* kSpectralTapName = "/ScatterND_output_0";

// The patched model, or empty when the bytes are not a ModelProto with exactly one graph.
std::vector<std::uint8_t> addSpectralTapOutput(const std::vector<std::uint8_t>& model);

}  // namespace kova
