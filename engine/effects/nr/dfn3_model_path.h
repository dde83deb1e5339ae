// Where the engine looks for its neural model files, and the DeepFilterNet3 model among them.
#pragma once

#include <string>
#include <vector>

namespace kova {

// KOVA_MODEL_ROOT (1 to 1023 units), the program's folder, its parent and grandparent each
// joined with "models", then the relative "kova-engine\models". `programPath` is the
// program's own file; empty leaves roots 2 to 4 out.
std::vector<std::u16string> modelRootsFor(const std::u16string* modelRootVariable, const std::u16string& programPath);
std::vector<std::u16string> modelRoots();

// The first root that holds "nr\dfn3_stream.onnx" (a file or a folder), or empty.
std::u16string findDfn3ModelPath();

}  // namespace kova
