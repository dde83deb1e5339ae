// One DeepFilterNet3 session per model path for the whole process, loaded once and shared
// by every backend that names that path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/nr/onnx_session.h"

namespace kova {

// The whole file; empty when it cannot be opened, is empty or cannot be read fully.
std::vector<std::uint8_t> readModelFile(const std::u16string& path);

// The live session of `modelPath`, else a new one: the model with its spectral tap declared
// when that loads, otherwise the file as it is. Throws when the file itself does not load.
std::shared_ptr<OnnxSession> acquireDfn3Session(const std::u16string& modelPath, bool& hasTap);

}  // namespace kova
