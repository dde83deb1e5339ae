/*
 * Holds the path key and the bounded file read that the scan code builds on. A key is made by
 * normalising the path and then hashing it to hex, so a change to either step changes the ids
 * built from it.
 */
#include "engine/hosting/scan/plugin_files.h"

#include <algorithm>
#include <cstdio>

#include "kova/platform/files/file_status.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

std::string fnv1a64Hex(const std::string& bytes) {
    // Sixteen digits and the terminator; short values are padded, so 1 becomes "0000000000000001".
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a64(bytes)));
    return text;
}

// Folds slashes the opposite way to pluginPathKey, so the two results must not be compared with
// each other.
std::string normalisePluginPath(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

std::string pluginModuleKey(const std::string& path) { return fnv1a64Hex(normalisePluginPath(path)); }

bool readFileBounded(const std::u16string& path, std::uint64_t limit, std::string& out) {
    out.clear();
    p::FILE_STATUS_INFO status{};
    if (path.empty() || !p::GetFileStatusW(path.c_str(), p::TRUE, &status)) return false;
    // The size is checked before the buffer is allocated, so limit also bounds the memory used.
    if (status.type != p::FileType::Regular || status.size > limit) return false;
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ,
                                    p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                    p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    std::string content(static_cast<std::size_t>(status.size), '\0');
    std::size_t got = 0;
    bool ok = true;
    while (got < content.size()) {
        const std::size_t want = std::min<std::size_t>(content.size() - got, 1u << 20);
        p::DWORD read = 0;
        // A short read just continues the loop, but zero bytes before the expected size means the
        // file shrank, which fails. An empty file skips the loop and succeeds with out empty.
        if (!p::ReadFile(file, content.data() + got, static_cast<p::DWORD>(want), &read, nullptr) || read == 0) {
            ok = false;
            break;
        }
        got += read;
    }
    if (ok) {
        char extra = 0;
        p::DWORD read = 0;
        // One more byte means the file grew while it was read.
        if (!p::ReadFile(file, &extra, 1, &read, nullptr) || read != 0) ok = false;
    }
    p::CloseHandle(file);
    if (!ok) return false;
    out = std::move(content);
    return true;
}

}  // namespace kova
