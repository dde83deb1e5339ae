/*
 * Finds Program Files and the system folder, derives the setup's folders from them and detects
 * reparse points along a path. The engine folder lies below the product folder and the build
 * folders below the staging root. The ...For functions only join text, so their results need not
 * exist on disk.
 */
#include "steam_setup/setup_paths.h"

#include "kova/platform/com.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/system/version_info.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

constexpr std::size_t kSystemFolderUnits = 260;

}  // namespace

// Tests the prefixes from the top down: for "C:\a\b" first "C:\a", then the whole path. The first
// prefix whose attributes cannot be read ends the walk with false.
bool pathHasReparsePoint(const std::u16string& path) {
    if (path.size() < 3) return false;
    const auto reparse = [](const std::u16string& prefix, bool& stop) {
        const p::DWORD attributes = p::GetFileAttributesW(prefix.c_str());
        if (attributes == p::INVALID_FILE_ATTRIBUTES) {
            stop = true;
            return false;
        }
        return (attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    };
    bool stop = false;
    if (path.size() == 3) return reparse(path, stop);
    for (std::size_t i = 3; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != u'\\') continue;
        if (reparse(path.substr(0, i), stop)) return true;
        if (stop) return false;
    }
    return false;
}

bool programFilesFolder(std::u16string& path) {
    path.clear();
    p::LPWSTR known = nullptr;
    if (p::SHGetKnownFolderPath(p::FOLDERID_ProgramFiles, p::KF_FLAG_DONT_VERIFY, nullptr, &known) != p::S_OK) {
        // The shell wants this pointer freed after a failure as well, and CoTaskMemFree accepts
        // null.
        p::CoTaskMemFree(known);
        return false;
    }
    path = updater::trimTrailingSeparators(known);
    p::CoTaskMemFree(known);
    // `path` stays filled when this check fails, so only a result of true makes it usable.
    return isPlainLocalDirectoryPath(path);
}

std::u16string stagingRootFor(std::u16string_view programFiles) {
    return updater::trimTrailingSeparators(programFiles) + u"\\KOVA Steam Driver";
}

std::u16string productFolderFor(std::u16string_view programFiles) {
    return updater::trimTrailingSeparators(programFiles) + u"\\KOVA";
}

std::u16string engineFolderFor(std::u16string_view programFiles) {
    return productFolderFor(programFiles) + u"\\engine";
}

std::u16string buildFolderFor(std::u16string_view stagingRoot, std::uint32_t build) {
    std::u16string path(stagingRoot);
    path += u'\\';
    const std::string digits = std::to_string(build);
    path.append(digits.begin(), digits.end());
    return path;
}

std::u16string systemToolPath(std::u16string_view name) {
    char16_t buffer[kSystemFolderUnits] = {};
    const p::UINT units = p::GetSystemDirectoryW(buffer, kSystemFolderUnits);
    // When the buffer is too small the call returns the size it needs, not a length, so such a
    // value must not be used to build the string.
    if (units == 0 || units >= kSystemFolderUnits) return {};
    std::u16string path(buffer, units);
    path += u'\\';
    path += name;
    return path;
}

}  // namespace kova::steam_setup
