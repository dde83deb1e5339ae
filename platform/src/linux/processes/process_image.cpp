/*
 * Answers which program a process runs, as a Windows path, from the kernel's /proc/<pid>/exe link.
 * The link gives a host path, which windowsPathOfHost turns into a drive path. Protection is kept
 * as a marker file in the world directory: setProcessProtected creates or removes it and
 * isProtectedProcess looks for it, so both must build its name with protectedMark.
 */
#include "kova/platform/processes/process_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "files/drive_paths.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

std::atomic<unsigned> gFailImageQueries{0};

// The start ticks tie the mark to one incarnation of the pid: a later process that is given the
// same number has other ticks and does not inherit it.
std::string protectedMark(DWORD processId) {
    return "procs/protected/" + std::to_string(processId) + "." + std::to_string(processStartTicks(processId));
}

}  // namespace

namespace detail {

// With the drives directory at /w/drives, "/w/drives/c/a/b.exe" leaves "c/a/b.exe" and becomes
// "C:\a\b.exe", while "/w/drives/c" gives "C:\". A host path outside the drives has no Windows
// name and yields false.
bool windowsPathOfHost(const std::string& host, std::u16string& out) {
    const std::string drives = worldPath("drives") + "/";
    if (drives.size() <= 1 || host.compare(0, drives.size(), drives) != 0) return false;
    std::string rest = host.substr(drives.size());
    if (rest.empty() || rest[0] < 'a' || rest[0] > 'z' || (rest.size() > 1 && rest[1] != '/')) return false;
    std::string windows(1, static_cast<char>(rest[0] - 'a' + 'A'));
    windows += ":\\";
    for (std::size_t i = 2; i < rest.size(); ++i) windows += rest[i] == '/' ? '\\' : rest[i];
    if (rest.size() <= 2) windows = windows.substr(0, 3);
    return utf8ToUtf16(windows, out);
}

bool isProtectedProcess(unsigned long processId) {
    const std::string path = worldPath(protectedMark(static_cast<DWORD>(processId)));
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

}  // namespace detail

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, DWORD* size) {
    if (flags != 0 || !size || (!exeName && *size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD pid = GetProcessId(process);
    if (pid == 0) return FALSE;  // the last error is set
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    std::u16string path;
    if (n <= 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host(buffer, static_cast<std::size_t>(n));
    // The kernel adds this suffix to the link once the program's file has been unlinked. It is no
    // part of the path.
    const std::string deleted = " (deleted)";
    if (host.size() > deleted.size() && host.compare(host.size() - deleted.size(), deleted.size(), deleted) == 0) {
        host.resize(host.size() - deleted.size());
    }
    if (!detail::windowsPathOfHost(host, path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // Uses up one requested failure. A lost exchange reloads `pending`, so concurrent queries take
    // one each and the count cannot wrap below zero.
    unsigned pending = gFailImageQueries.load();
    while (pending > 0 && !gFailImageQueries.compare_exchange_weak(pending, pending - 1)) {
    }
    // The size counts characters and must leave room for the terminator: a 10-character path needs
    // at least 11.
    if (pending > 0 || path.size() >= *size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(exeName, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    *size = static_cast<DWORD>(path.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace process_host {

bool setProcessProtected(DWORD processId, bool isProtected) {
    if (processStartTicks(processId) == 0 || !ensureWorldDir("procs/protected")) return false;
    const std::string path = worldPath(protectedMark(processId));
    // A mark that is already gone counts as removed, so clearing protection twice succeeds.
    if (!isProtected) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void failImageNameQueries(unsigned count) { gFailImageQueries.store(count); }

}  // namespace process_host

}  // namespace kova::platform
