#include "kova/platform/world.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "files/drive_table.h"
#include "sync/name_lookup.h"
#include "kova/platform/text.h"

namespace kova::platform {

// Empty when the variable is unset or not absolute, which callers take as "no world". Trailing
// slashes go, so "/w//" becomes "/w", while a lone "/" stays.
std::string simRoot() {
    const char* root = std::getenv("KOVA_SIM_ROOT");
    if (!root || root[0] != '/') return {};
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

// An empty answer means no problem. With `laidOut` false only the variable is judged, so a folder
// that is still to be laid out passes; otherwise drives/c must be a folder.
std::string worldProblem(bool laidOut) {
    const char* value = std::getenv("KOVA_SIM_ROOT");
    const std::string hint = "lay one out with `KOVA_SIM_ROOT=<absolute folder> build/bin/sim/world init`";
    if (value == nullptr || value[0] == 0) return "KOVA_SIM_ROOT is not set: it names the stand-in world's folder; " + hint;
    const std::string root(value);
    if (root[0] != '/') return "KOVA_SIM_ROOT=" + root + " is not an absolute path: it names the stand-in world's folder";
    if (!laidOut) return {};
    struct stat st {};
    if (::stat((simRoot() + "/drives/c").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "KOVA_SIM_ROOT=" + root + " is not a stand-in world (it has no drives/c); " + hint;
    }
    return {};
}

std::string worldPath(std::string_view relative) {
    std::string root = simRoot();
    if (root.empty()) return {};
    if (relative.empty()) return root;
    return root + "/" + std::string(relative);
}

std::string worldPolicy(std::string_view name) {
    // A name with a slash or ".." could lead out of the policy folder.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) return {};
    const std::string path = worldPath("policy/" + std::string(name));
    if (path.empty()) return {};
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// Creates each level below the root, but not the root itself: if that is missing, the first mkdir
// fails. For "objects/global" it makes "objects", then "objects/global". Levels that exist already
// are accepted.
bool ensureWorldDir(std::string_view relative) {
    std::string path = worldPath(relative);
    if (path.empty()) return false;
    std::string root = simRoot();
    for (std::size_t pos = root.size() + 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

bool mapWindowsPath(std::u16string_view windowsPath, std::string& hostPath) {
    return detail::mapWindowsPath(windowsPath, hostPath, nullptr);
}

namespace {

// The host path of a Windows path with every component as written, and its drive's folder and
// components for the name matching that may follow.
bool mapAsWritten(std::u16string_view windowsPath, std::string& out, std::string& driveFolder,
                  std::vector<std::string>& components) {
    // On failure `out` may hold the part built so far, so callers use it only after true. The last
    // error is set on each failure.
    std::string root = simRoot();
    if (root.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::u16string_view p = windowsPath;
    if (p.size() >= 4 && (p.substr(0, 4) == u"\\\\?\\" || p.substr(0, 4) == u"//?/")) p.remove_prefix(4);
    // "\\?\Volume{guid}\..." names the drive whose volume GUID that is.
    std::u16string byVolume;
    // "Volume" takes 6 characters and the GUID with its braces 38, so the closing brace sits at
    // index 43 and the rest of the path starts at 44.
    if (p.size() >= 44 && p.substr(0, 7) == u"Volume{" && p[43] == u'}' && (p.size() == 44 || p[44] == u'\\')) {
        for (char16_t letter = u'a'; letter <= u'z' && byVolume.empty(); ++letter) {
            detail::DriveEntry drive;
            if (!detail::findDrive(letter, drive)) continue;
            // Lowered before the comparison, which is exact, so a GUID in capitals still finds its
            // drive.
            std::u16string wanted(p.substr(6, 38));
            for (char16_t& c : wanted) {
                if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            }
            if (wanted == drive.guid) byVolume = std::u16string(1, static_cast<char16_t>(drive.letter)) + u":" + std::u16string(p.substr(44));
        }
        if (byVolume.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        // `p` now views `byVolume`, which therefore has to live outside this block.
        p = byVolume;
    }
    auto isSep = [](char16_t c) { return c == u'\\' || c == u'/'; };
    bool driveLetter = p.size() >= 2 && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':';
    // "C:" alone names the drive's folder. "C:name", relative to a drive's current folder, is
    // refused.
    if (!driveLetter || (p.size() > 2 && !isSep(p[2]))) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Setting bit 0x20 lowers an ASCII letter: 'C' (0x43) becomes 'c' (0x63), the spelling of the
    // folders under drives.
    char drive = static_cast<char>(p[0] | 0x20);
    driveFolder = root + "/drives/" + drive;
    out = driveFolder;
    std::size_t i = 2;
    // Runs of separators count as one and a trailing one adds nothing: "C:\a//b\" gives
    // drives/c/a/b.
    while (i < p.size()) {
        while (i < p.size() && isSep(p[i])) ++i;
        if (i >= p.size()) break;
        std::size_t start = i;
        while (i < p.size() && !isSep(p[i])) ++i;
        std::u16string_view component = p.substr(start, i - start);
        // Dot components are refused rather than resolved: on the host, ".." could climb out of
        // the drive's folder.
        if (component == u"." || component == u"..") {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        std::string utf8;
        // An embedded NUL would cut the path short in host calls that take C strings.
        if (!utf16ToUtf8(component, utf8) || utf8.find('\0') != std::string::npos) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        out += '/';
        out += utf8;
        components.push_back(std::move(utf8));
    }
    return true;
}

}  // namespace

// Skips the name matching, so the result keeps the caller's spelling even where the host has the
// name in another case.
bool detail::mapWindowsPathAsWritten(std::u16string_view windowsPath, std::string& hostPath) {
    std::string driveFolder;
    std::vector<std::string> components;
    return mapAsWritten(windowsPath, hostPath, driveFolder, components);
}

// `hostPath` is cleared first and filled only on success, so a failed call leaves it empty.
// `linkFree` may be null; it starts out false and is then up to resolveNameCase.
bool detail::mapWindowsPath(std::u16string_view windowsPath, std::string& hostPath, bool* linkFree) {
    if (linkFree != nullptr) *linkFree = false;
    hostPath.clear();
    std::string out;
    std::string driveFolder;
    std::vector<std::string> components;
    if (!mapAsWritten(windowsPath, out, driveFolder, components)) return false;
    if (!detail::resolveNameCase(driveFolder, components, out, linkFree)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    hostPath = std::move(out);
    return true;
}

// Falls back to session 1 when the variable is unset, empty, has trailing characters or exceeds 32
// bits: "2" gives 2, "2x" gives 1.
DWORD currentSessionId() {
    const char* s = std::getenv("KOVA_SIM_SESSION");
    if (!s || !*s) return 1;
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    if (!end || *end != 0 || v > 0xFFFFFFFFul) return 1;
    return static_cast<DWORD>(v);
}

// Start time in clock ticks since boot, or 0 when the process is gone or its stat line can't be
// parsed.
unsigned long long processStartTicks(DWORD processId) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", processId);
    std::ifstream in(path);
    if (!in) return 0;
    std::string line;
    std::getline(in, line);
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the blank after it, so the stream begins at the state field.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // Field 3 (state) is the first after the name; start time is field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return 0;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

// The kernel reuses process ids; the start ticks keep a later process with the same id from
// sharing the record. Process 1234 started at tick 56789 gives procs/1234.56789.exit.
std::string exitRecordPath(DWORD processId, unsigned long long startTicks) {
    std::string dir = worldPath("procs");
    if (dir.empty()) return {};
    return dir + "/" + std::to_string(processId) + "." + std::to_string(startTicks) + ".exit";
}

}  // namespace kova::platform
