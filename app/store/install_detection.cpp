/*
 * Works out whether the running executable belongs to a Steam installation and gathers the answer
 * in one SteamInstallDetection. detectUnguarded passes that record through the registry, the app
 * manifest and the environment in turn, and each step adds to what the earlier ones left. The
 * registry has to come first, because readManifest judges a missing manifest by the steamManaged
 * value readRegistry set. Contradictory findings set inconsistent, and nothing here clears it
 * again.
 */
#include "app/store/install_detection.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/store/app_manifest.h"
#include "app/store/path_services.h"
#include "app/store/steam_bridge_module.h"
#include "kova/build_settings.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"

namespace kova::steam {

using namespace kova::platform;

namespace {

// Serves as both the buffer size and the largest value accepted; a longer InstallDir makes the
// query fail and leaves registryDefinite false.
constexpr DWORD kInstallDirBytes = 65536;

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool foldedEqual(const std::u16string& a, const char16_t* b) {
    const std::u16string other(b);
    return pathsEqualIgnoringCase(a, other);
}

// These codes count as "the manifest is not there"; any other error leaves its presence unknown,
// which readManifest treats as inconsistent.
bool isNotFoundKind(DWORD error) {
    switch (error) {
        case 2: case 3: case 53: case 64: case 123: case 267: return true;
        default: return false;
    }
}

std::u16string joinPath(const std::u16string& folder, const std::u16string& name) {
    if (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) return folder + name;
    return folder + u"\\" + name;
}

void readRegistry(SteamInstallDetection& detection, const std::u16string& exePath) {
    HKEY key = nullptr;
    const LSTATUS opened =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KOVA\\Steam", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    // A missing key is a firm answer, unlike a key that exists but cannot be opened, which leaves
    // registryDefinite false.
    if (opened == 2 || opened == 3) {
        detection.registryDefinite = true;
        return;
    }
    if (opened != ERROR_SUCCESS) return;
    std::vector<BYTE> data(kInstallDirBytes);
    DWORD type = 0, size = kInstallDirBytes;
    const LSTATUS read = RegQueryValueExW(key, u"InstallDir", nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (read == 2) {
        detection.registryDefinite = true;
        return;
    }
    // The size is in bytes and must hold whole UTF-16 units: "C:\K" with its terminator is 10
    // bytes, so 5 units, and 4 once the terminator is dropped.
    if (read != ERROR_SUCCESS || type != REG_SZ || size < 2 || size > kInstallDirBytes || size % 2 != 0) return;
    std::u16string folder(size / 2, u'\0');
    std::memcpy(folder.data(), data.data(), size);
    // The registry does not guarantee that a stored string ends in a null, so one without it is
    // refused before it counts as definite.
    if (folder.back() != u'\0') return;
    detection.registryDefinite = true;
    folder.pop_back();
    const std::u16string installed = canonicalFinalPath(joinPath(folder, u"KOVA.exe"));
    if (installed.empty())
        detection.inconsistent = true;
    else
        detection.steamManaged = pathsEqualIgnoringCase(exePath, installed);
}

void readManifest(SteamInstallDetection& detection, const std::u16string& steamapps, const std::u16string& exeFolder) {
    const std::u16string manifest =
        joinPath(steamapps, u"appmanifest_" + widen(std::to_string(kova::build::steamAppId)) + u".acf");
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(manifest.c_str(), GetFileExInfoStandard, &attributes)) {
        const DWORD error = GetLastError();
        // A missing manifest is tolerated only when the registry has already matched this
        // executable.
        if (!isNotFoundKind(error) || !detection.steamManaged) detection.inconsistent = true;
        return;
    }
    const std::uint64_t size = (std::uint64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;
    if (size == 0 || size > kAppManifestMaxBytes) {
        detection.inconsistent = true;
        return;
    }
    HANDLE file = CreateFileW(manifest.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string content;
    bool read = usable(file);
    if (read) {
        // At most one byte past the limit: a file that grew since is refused by the reader.
        content.resize(kAppManifestMaxBytes + 1);
        DWORD got = 0;
        read = ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr) != FALSE;
        content.resize(got);
        CloseHandle(file);
    }
    std::string folderName;
    if (!read || !utf16ToUtf8(lastPathComponent(exeFolder), folderName) ||
        !readAppManifest(content, folderName, kova::build::steamAppId)) {
        detection.inconsistent = true;
        return;
    }
    // A matching manifest settles the matter even if the registry was unreadable or named another
    // folder.
    detection.registryDefinite = true;
    detection.steamManaged = true;
}

void readEnvironment(SteamInstallDetection& detection) {
    for (const char16_t* name : {u"SteamAppId", u"SteamGameId"}) {
        std::array<char16_t, 64> buffer{};
        const DWORD n = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        // Zero covers both an unset and an empty variable, and neither says anything about the
        // installation.
        if (n == 0) continue;
        // A value that does not fit reports the size it needs: 64 units or more.
        if (n >= buffer.size()) {
            detection.inconsistent = true;
            continue;
        }
        takeEnvAppId(detection, std::u16string_view(buffer.data(), n));
    }
}

// For D:\Steam\steamapps\common\KOVA\KOVA.exe the three parents are the KOVA folder, common and
// steamapps; the manifest is read only when the last two carry those names, in whatever case.
void detectUnguarded(SteamInstallDetection& detection) {
    const std::u16string exePath = getOwnExecutablePath();
    detection.exePathKnown = !exePath.empty();
    readRegistry(detection, exePath);
    const std::u16string exeFolder = pathParentPath(exePath);
    const std::u16string common = pathParentPath(exeFolder);
    const std::u16string steamapps = pathParentPath(common);
    if (detection.exePathKnown && foldedEqual(lastPathComponent(common), u"common") &&
        foldedEqual(lastPathComponent(steamapps), u"steamapps"))
        readManifest(detection, steamapps, exeFolder);
    readEnvironment(detection);
}

}  // namespace

SteamInstallDetection detectSteamInstall() {
    // Declared outside the try block so that findings made before an exception are still returned.
    SteamInstallDetection detection;
    try {
        detectUnguarded(detection);
    } catch (...) {
        detection.inconsistent = true;
    }
    return detection;
}

}  // namespace kova::steam
