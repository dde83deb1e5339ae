/*
 * Finds the application, engine and local data folders, each an empty string when the lookup
 * fails. The engine shares the application's folder unless the Steam runtime reports a managed
 * install, which puts it under Program Files. A folder set for testing replaces the application's
 * own, and a mutex guards it.
 */
#include "app/services/install_folders.h"

#include <mutex>

#include "app/store/steamworks_runtime.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"

namespace kova::bridge {

namespace {

namespace p = kova::platform;

std::mutex overrideMutex;
std::u16string folderOverride;

std::u16string shellFolder(int csidl) {
    char16_t path[p::MAX_PATH] = {};
    if (p::SHGetFolderPathW(nullptr, csidl, nullptr, p::SHGFP_TYPE_CURRENT, path) != p::S_OK) return {};
    return path;
}

}  // namespace

void setApplicationFolderForTesting(std::u16string folder) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    folderOverride = std::move(folder);
}

std::u16string applicationFolder() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (!folderOverride.empty()) return folderOverride;
    }
    std::u16string path(32767, u'\0');
    const p::DWORD length = p::GetModuleFileNameW(nullptr, path.data(), static_cast<p::DWORD>(path.size()));
    // A length that fills the buffer means the path was cut short, so it counts as a failure just
    // like zero.
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    const auto slash = path.find_last_of(u"\\/");
    // Drops the program's name and the separator: C:\KOVA\app.exe gives C:\KOVA here.
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

std::u16string engineInstallFolder() {
    if (kova::steam::SteamworksRuntime::instance().snapshot().steamManaged) {
        const std::u16string programFiles = shellFolder(p::CSIDL_PROGRAM_FILES);
        return programFiles.empty() ? std::u16string() : programFiles + u"\\KOVA";
    }
    return applicationFolder();
}

std::u16string localAppDataFolder() { return shellFolder(p::CSIDL_LOCAL_APPDATA); }

}  // namespace kova::bridge
