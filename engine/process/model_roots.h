// Where the engine looks for its neural model files: shared by the noise reduction and the
// voice changer.
#pragma once

#include <string>
#include <vector>

namespace kova {

// KOVA_MODEL_ROOT (1 to 1023 units), the program's folder, its parent and grandparent each
// joined with "models", then the relative "kova-engine\models". `programPath` is the
// program's own file; empty leaves roots 2 to 4 out.
std::vector<std::u16string> modelRootsFor(const std::u16string* modelRootVariable, const std::u16string& programPath);
std::vector<std::u16string> modelRoots();

// `root` and the relative `tail` joined with one backslash.
std::u16string joinModelPath(const std::u16string& root, const std::u16string& tail);

}  // namespace kova
