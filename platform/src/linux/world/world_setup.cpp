#include "kova/platform/world_setup.h"

#include <sys/stat.h>

#include <cerrno>

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

// The values have to agree with each other and with kFolders: HOMEDRIVE plus HOMEPATH gives
// USERPROFILE, and TEMP lies below LOCALAPPDATA. A folder changed here needs the same change
// there.
constexpr WorldVariable kEnvironment[] = {
    {"USERPROFILE", "C:\\Users\\user"},
    {"HOMEDRIVE", "C:"},
    {"HOMEPATH", "\\Users\\user"},
    {"USERNAME", "user"},
    {"LOCALAPPDATA", "C:\\Users\\user\\AppData\\Local"},
    {"APPDATA", "C:\\Users\\user\\AppData\\Roaming"},
    {"TEMP", "C:\\Users\\user\\AppData\\Local\\Temp"},
    {"TMP", "C:\\Users\\user\\AppData\\Local\\Temp"},
    {"ProgramData", "C:\\ProgramData"},
    {"ALLUSERSPROFILE", "C:\\ProgramData"},
    {"PUBLIC", "C:\\Users\\Public"},
    {"SystemDrive", "C:"},
    {"SystemRoot", "C:\\Windows"},
    {"windir", "C:\\Windows"},
    {"ProgramFiles", "C:\\Program Files"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"ProgramW6432", "C:\\Program Files"},
    {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
    {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
    {"CommonProgramW6432", "C:\\Program Files\\Common Files"},
};

constexpr const char* kFolders[] = {
    "C:\\Windows",
    "C:\\Windows\\System32",
    "C:\\Windows\\Temp",
    "C:\\Users\\Public",
    "C:\\Users\\Public\\Desktop",
    "C:\\Users\\user\\Desktop",
    "C:\\Users\\user\\Documents",
    "C:\\Users\\user\\AppData\\Local",
    "C:\\Users\\user\\AppData\\Local\\Temp",
    "C:\\Users\\user\\AppData\\LocalLow",
    "C:\\Users\\user\\AppData\\Roaming",
    "C:\\Users\\user\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs",
    "C:\\ProgramData",
    "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
    "C:\\Program Files",
    "C:\\Program Files\\Common Files",
    "C:\\Program Files\\Common Files\\VST3",
    "C:\\Program Files\\Common Files\\CLAP",
    "C:\\Program Files (x86)",
    "C:\\Program Files (x86)\\Common Files",
};

// A path is created per view, so a key wanted in both the 64-bit and the 32-bit machine view needs
// two entries.
struct WorldKey {
    registry_host::View view;
    const char16_t* path;
};

// Keys Windows always has that programs open rather than create.
constexpr WorldKey kKeys[] = {
    {registry_host::View::User, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {registry_host::View::User, u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {registry_host::View::Machine64, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {registry_host::View::Machine32, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
};

// The world's own folders, beside its drives.
constexpr const char* kWorldFolders[] = {"log", "procs", "objects/global"};

// Unlike ensureWorldDir, this takes a complete host path and creates the last component too.
bool makeHostFolders(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        if (::mkdir(path.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // mkdir also reports EEXIST for a plain file, so only this check tells that the path ends in a
    // folder.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// The view refers to a constant table, so it stays valid for the whole run.
std::span<const WorldVariable> standardEnvironment() { return kEnvironment; }

std::span<const char* const> standardFolders() { return kFolders; }

// `failed` may be null and is written only on failure. The root folder must exist beforehand, or
// the first world folder already fails.
bool initializeWorld(std::string* failed) {
    const auto fail = [&](const std::string& what) {
        if (failed) *failed = what;
        return false;
    };
    if (simRoot().empty()) return fail("KOVA_SIM_ROOT");
    for (const char* folder : kWorldFolders) {
        if (!ensureWorldDir(folder)) return fail(folder);
    }
    // Creating "C:\Windows" also brings drives/c into being, the folder worldProblem looks for in
    // a laid-out world.
    for (const char* folder : kFolders) {
        std::string host;
        if (!mapWindowsPath(widen(folder), host) || !makeHostFolders(host)) return fail(folder);
    }
    for (const WorldKey& key : kKeys) {
        if (!registry_host::createKey(key.view, key.path)) {
            // The name carries no view, so a failure in either machine view reads the same.
            std::string name;
            utf16ToUtf8(key.path, name);
            return fail(name);
        }
    }
    return true;
}

}  // namespace kova::platform
