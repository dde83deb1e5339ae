/*
 * Tries the model roots in order and checks only that the path exists, not that it can be read or
 * loaded.
 */
#include "engine/effects/nr/dfn3_model_path.h"

#include "kova/platform/files/file_system.h"

namespace kova {

std::u16string findDfn3ModelPath() {
    for (const std::u16string& root : modelRoots()) {
        std::u16string candidate = joinModelPath(root, u"nr\\dfn3_stream.onnx");
        if (platform::GetFileAttributesW(candidate.c_str()) != platform::INVALID_FILE_ATTRIBUTES) return candidate;
    }
    return {};
}

}  // namespace kova
