/*
 * Copies the shell's allocated folder path into an owned string and frees that buffer on success
 * and failure alike.
 */
#include "engine/routing/known_folders.h"

namespace kova {

std::u16string knownFolderPath(platform::REFKNOWNFOLDERID id) {
    platform::LPWSTR path = nullptr;
    std::u16string out;
    if (platform::SUCCEEDED(platform::SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = path;
    platform::CoTaskMemFree(path);
    return out;
}

}  // namespace kova
