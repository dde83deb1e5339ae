// The DeepFilterNet3 model among the engine's model roots.
#pragma once

#include <string>

#include "engine/process/model_roots.h"

namespace kova {

// The first root that holds "nr\dfn3_stream.onnx" (a file or a folder), or empty.
std::u16string findDfn3ModelPath();

}  // namespace kova
