/*
 * Builds the ordered list of folders to search for models from an environment variable and the
 * program's path. modelRoots asks the system for both and passes them to modelRootsFor, which
 * works on text alone and does not check that a folder exists.
 */
#include "engine/process/model_roots.h"

#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/modules.h"

namespace kova {

namespace {

bool endsWithSeparator(const std::u16string& path) {
    return !path.empty() && (path.back() == u'\\' || path.back() == u'/');
}

// Lexical parent: everything before the last separator; empty when there is none.
std::u16string parentOf(const std::u16string& path) {
    std::size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

}  // namespace

std::u16string joinModelPath(const std::u16string& root, const std::u16string& tail) {
    return endsWithSeparator(root) ? root + tail : root + u'\\' + tail;
}

std::vector<std::u16string> modelRootsFor(const std::u16string* modelRootVariable, const std::u16string& programPath) {
    std::vector<std::u16string> roots;
    if (modelRootVariable && !modelRootVariable->empty() && modelRootVariable->size() <= 1023)
        roots.push_back(*modelRootVariable);
    std::u16string folder = parentOf(programPath);
    // For C:\apps\kova\bin\engine.exe this adds C:\apps\kova\bin\models, C:\apps\kova\models and
    // C:\apps\models. A shorter path stops early, once no parent is left.
    for (int level = 0; level < 3 && !folder.empty(); ++level) {
        roots.push_back(joinModelPath(folder, u"models"));
        folder = parentOf(folder);
    }
    roots.push_back(u"kova-engine\\models");
    return roots;
}

std::vector<std::u16string> modelRoots() {
    char16_t variable[1024];
    platform::DWORD length = platform::GetEnvironmentVariableW(u"KOVA_MODEL_ROOT", variable, 1024);
    std::u16string root;
    // When the buffer is too small, the call returns the size it needs, which is 1024 or more; 0
    // means unset or empty.
    bool haveRoot = length > 0 && length < 1024;
    if (haveRoot) root.assign(variable, length);

    char16_t program[platform::MAX_PATH];
    platform::DWORD programLength = platform::GetModuleFileNameW(nullptr, program, platform::MAX_PATH);
    std::u16string programPath;
    // A truncated path returns the full buffer size, so it is dropped rather than used cut off.
    if (programLength > 0 && programLength < platform::MAX_PATH) programPath.assign(program, programLength);
    return modelRootsFor(haveRoot ? &root : nullptr, programPath);
}

}  // namespace kova
