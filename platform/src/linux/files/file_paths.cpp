#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "files/file_system_internal.h"
#include "sync/name_lookup.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform::detail {

namespace {

constexpr int kMaxLinks = 40;

void appendComponents(std::string_view path, std::vector<std::string>& out) {
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

// Resolves `pending` (components below the world's real root, the next one last) as the
// kernel would, but following each link here so that none can lead above the root. Returns
// 0 and the resolved path, or the Win32 error.
DWORD resolveBelowRoot(const std::string& root, std::string_view rawRoot, std::vector<std::string> pending,
                       bool followLast, std::string& resolved, int& links) {
    std::vector<std::string> done;
    links = 0;
    std::string current = root;
    auto rebuild = [&] {
        current = root;
        for (const std::string& component : done) current += "/" + component;
    };
    while (!pending.empty()) {
        std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == ".") continue;
        if (component == "..") {
            if (done.empty()) return ERROR_ACCESS_DENIED;
            done.pop_back();
            rebuild();
            continue;
        }
        const std::string candidate = current + "/" + component;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            // Nothing below a missing or unreadable component is a link: the rest is taken as
            // written and the operation itself reports the error. Going back up from there
            // would make the kernel meet the missing component, so it is refused here.
            if (std::find(pending.begin(), pending.end(), "..") != pending.end()) return ERROR_PATH_NOT_FOUND;
            current = candidate;
            while (!pending.empty()) {
                if (pending.back() != ".") current += "/" + pending.back();
                pending.pop_back();
            }
            break;
        }
        if (!S_ISLNK(st.st_mode) || (pending.empty() && !followLast)) {
            done.push_back(std::move(component));
            current = candidate;
            continue;
        }
        if (++links > kMaxLinks) return ERROR_CANT_RESOLVE_FILENAME;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
        if (length < 0) return win32ErrorFromErrno(errno);
        if (static_cast<std::size_t>(length) >= target.size()) return ERROR_CANT_RESOLVE_FILENAME;  // grew meanwhile
        target.resize(static_cast<std::size_t>(length));
        std::string_view rest(target);
        if (!rest.empty() && rest.front() == '/') {
            // An absolute target stays in the world only when it names a place below its root.
            const std::string_view roots[] = {root, rawRoot};
            bool below = false;
            for (std::string_view r : roots) {
                if (rest.substr(0, r.size()) == r && (rest.size() == r.size() || rest[r.size()] == '/')) {
                    rest.remove_prefix(r.size());
                    below = true;
                    break;
                }
            }
            if (!below) return ERROR_ACCESS_DENIED;
            done.clear();
            rebuild();
        }
        std::vector<std::string> parts;
        appendComponents(rest, parts);
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    resolved = std::move(current);
    return 0;
}

// The world's root as the kernel names it. Each world has a folder of its own that keeps its
// place for its whole life, so one answer per root serves every later path.
bool realWorldRoot(const std::string& rawRoot, std::string& root) {
    thread_local std::string lastRaw, lastReal;
    if (!lastRaw.empty() && lastRaw == rawRoot) {
        root = lastReal;
        return true;
    }
    char* real = ::realpath(rawRoot.c_str(), nullptr);
    if (real == nullptr) return false;
    root = real;
    std::free(real);
    lastRaw = rawRoot;
    lastReal = root;
    return true;
}

// Every component exists and none is a link: then either walk ends at the path as written.
// One kernel lookup answers that; anything else takes the walk.
bool namesNoLink(const std::string& root, const std::vector<std::string>& reversed, std::string& resolved) {
    std::string path = root;
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
        if (*it == "." || *it == "..") return false;
        path += '/';
        path += *it;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    resolved = std::move(path);
    return true;
}

}  // namespace

bool resolvePath(LPCWSTR windowsPath, std::string& hostPath, LastLink last) {
    hostPath.clear();
    if (windowsPath == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::size_t length = wideLength(windowsPath);
    if (length > kMaxPathUnits) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::string mapped;
    bool linkFree = false;
    if (!detail::mapWindowsPath(std::u16string_view(windowsPath, length), mapped, &linkFree)) return false;
    const std::string rawRoot = simRoot();
    std::string root;
    if (!realWorldRoot(rawRoot, root)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // The lookup of the name's case found the path whole and free of links, from a root the
    // kernel names as written: that is the answer the walk below would give.
    if (linkFree && root == rawRoot) {
        hostPath = std::move(mapped);
        return true;
    }
    std::vector<std::string> components;
    appendComponents(std::string_view(mapped).substr(rawRoot.size()), components);
    std::reverse(components.begin(), components.end());

    // A kept link is still judged by where it leads. When the followed walk met no link at
    // all, the last component is none either and the kept walk would end at the same place.
    std::string resolved;
    if (namesNoLink(root, components, resolved)) {
        hostPath = std::move(resolved);
        return true;
    }
    int links = 1;
    DWORD error = last == LastLink::Own ? 0 : resolveBelowRoot(root, rawRoot, components, true, resolved, links);
    if (error == 0 && last != LastLink::Follow && links > 0)
        error = resolveBelowRoot(root, rawRoot, components, false, resolved, links);
    if (error != 0) {
        SetLastError(error);
        return false;
    }
    hostPath = std::move(resolved);
    return true;
}

int openAsWritten(LPCWSTR windowsPath, int flags, std::string& hostPath) {
    if (windowsPath == nullptr) return -1;
    const std::size_t length = wideLength(windowsPath);
    if (length > kMaxPathUnits || !mapWindowsPathAsWritten(std::u16string_view(windowsPath, length), hostPath))
        return -1;
    open_how how{};
    how.flags = static_cast<unsigned>(flags) | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, hostPath.c_str(), &how, sizeof how));
}

std::string parentFolder(const std::string& hostPath) {
    std::string_view path(hostPath);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

DWORD missingPathError(const std::string& hostPath) {
    struct stat st {};
    if (::stat(parentFolder(hostPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

DWORD pathError(int err, const std::string& hostPath, bool creatingFile) {
    if (err == ENOENT) return missingPathError(hostPath);
    return win32ErrorFromErrno(err, creatingFile);
}

}  // namespace kova::platform::detail
