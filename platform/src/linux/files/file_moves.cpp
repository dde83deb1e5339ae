// MoveFileExW and DeleteFileW: name changes that Windows refuses while a handle holds
// the file without delete sharing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>

#include "files/file_system_internal.h"
#include "processes/running_images.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

constexpr int kIdentityAttempts = 8;

BOOL failMove(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// A descriptor opened for share checks, closed on scope exit.
struct CheckFd {
    int fd = -1;
    bool isDirectory = false;
    struct stat st {};
    ~CheckFd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool open(const std::string& host) {
        fd = detail::openForShareCheck(host, isDirectory, &st);
        return fd >= 0;
    }
    // A regular file by its name as written, opened for writing: that open is refused for a
    // running image (ETXTBSY), and while it stays open no process can start from the file.
    bool openWritable(LPCWSTR fileName, std::string& host) {
        fd = detail::openAsWritten(fileName, O_RDWR | O_NONBLOCK | O_NOCTTY, host);
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
        close();
        return false;
    }
};

// The path still names the inode that was checked (nobody renamed another file there).
bool stillNames(const std::string& host, const struct stat& checked) {
    struct stat now {};
    return ::lstat(host.c_str(), &now) == 0 && now.st_dev == checked.st_dev && now.st_ino == checked.st_ino;
}

bool syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    errno = err;
    return rc == 0;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool inodeBefore(const struct stat& a, const struct stat& b) {
    return a.st_dev != b.st_dev ? a.st_dev < b.st_dev : a.st_ino < b.st_ino;
}

// The world's policy "move-refused" names a source path (any case) whose moves fail with 5, as a
// scanner holding the file would make them fail.
bool moveRefusedByPolicy(LPCWSTR existingFileName) {
    const std::string refused = worldPolicy("move-refused");
    if (refused.empty()) return false;
    std::string written;
    if (!utf16ToUtf8(existingFileName, written) || written.size() != refused.size()) return false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(written[i]) != lower(refused[i])) return false;
    }
    return true;
}

// A deletion at the next restart: one line "delete <path>" appended to the world's
// "pending-renames", which the world's reboot applies in order.
BOOL queueDeletion(LPCWSTR existingFileName) {
    std::string host;
    if (!detail::resolvePath(existingFileName, host, detail::LastLink::Keep)) return FALSE;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return failMove(detail::pathError(errno, host));
    std::string written;
    if (!utf16ToUtf8(existingFileName, written) || written.find('\n') != std::string::npos) return failMove(ERROR_INVALID_PARAMETER);
    const std::string list = worldPath("pending-renames");
    const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return failMove(win32ErrorFromErrno(errno));
    // Held against a withdrawal rewriting the list meanwhile.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string line = "delete " + written + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    return ok ? TRUE : failMove(win32ErrorFromErrno(err));
}

bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

BOOL WithdrawPendingDeletionW(LPCWSTR path) {
    std::string written;
    if (path == nullptr || !utf16ToUtf8(path, written) || written.empty()) return failMove(ERROR_INVALID_PARAMETER);
    const std::string list = worldPath("pending-renames");
    const int fd = ::open(list.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? TRUE : failMove(win32ErrorFromErrno(errno));
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int err = errno;
            ::close(fd);
            return failMove(win32ErrorFromErrno(err));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::string kept;
    bool withdrew = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        const std::string name = line.rfind("delete ", 0) == 0 ? line.substr(7, line.size() - 7 - (line.back() == '\n')) : "";
        if (!name.empty() && sameNameIgnoringCase(name, written)) {
            withdrew = true;
            continue;
        }
        kept += line;
    }
    bool ok = true;
    if (withdrew) {
        ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, kept.data(), kept.size(), 0) == static_cast<ssize_t>(kept.size()) &&
             ::fsync(fd) == 0;
    }
    const int err = errno;
    ::close(fd);
    return ok ? TRUE : failMove(win32ErrorFromErrno(err));
}

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string host;
    CheckFd file;
    // Most deletions name a plain file as written: one open then stands for the path's
    // resolution and the running-image probe. Anything else takes the whole way.
    bool writable = file.openWritable(fileName, host);
    if (!writable && !detail::resolvePath(fileName, host, detail::LastLink::Keep)) return FALSE;
    for (int attempt = 0; attempt < kIdentityAttempts; ++attempt) {
        if (attempt > 0) {
            file.close();
            writable = false;
        }
        if (file.fd < 0 && !file.open(host)) return failMove(detail::pathError(errno, host));
        if (file.isDirectory) return failMove(ERROR_ACCESS_DENIED);
        detail::ShareGuard guard(file.fd);
        if (!stillNames(host, file.st)) continue;
        if (detail::deleteDenied(file.fd)) return failMove(ERROR_SHARING_VIOLATION);
        // A running program's image stays while the program runs, as on Windows.
        if (!writable && S_ISREG(file.st.st_mode) && detail::isRunningImage(host)) return failMove(ERROR_ACCESS_DENIED);
        if (::unlink(host.c_str()) != 0) return failMove(detail::pathError(errno, host));
        return TRUE;
    }
    return failMove(ERROR_SHARING_VIOLATION);
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (flags == MOVEFILE_DELAY_UNTIL_REBOOT && existingFileName != nullptr && newFileName == nullptr)
        return queueDeletion(existingFileName);
    if ((flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) != 0 || existingFileName == nullptr ||
        newFileName == nullptr) {
        return failMove(ERROR_INVALID_PARAMETER);
    }
    if (moveRefusedByPolicy(existingFileName)) return failMove(ERROR_ACCESS_DENIED);
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    std::string source;
    std::string target;
    if (!detail::resolvePath(existingFileName, source, detail::LastLink::Keep) ||
        !detail::resolvePath(newFileName, target, detail::LastLink::Keep)) {
        return FALSE;
    }
    // The new name matches the entry itself without case: a change of case, which Windows makes.
    if (source == target) {
        const std::u16string_view written(newFileName);
        const std::size_t slash = written.find_last_of(u"\\/");
        std::string last;
        const std::string onDisk = target.substr(target.rfind('/') + 1);
        if (slash != std::u16string_view::npos && slash + 1 < written.size() &&
            utf16ToUtf8(written.substr(slash + 1), last) && last != onDisk && last.find('\0') == std::string::npos) {
            target = detail::parentFolder(target) + "/" + last;
        }
    }

    for (int attempt = 0; attempt < kIdentityAttempts; ++attempt) {
        CheckFd from;
        if (!from.open(source)) return failMove(detail::pathError(errno, source));
        CheckFd to;
        const bool targetExists = to.open(target) && !sameInode(from.st, to.st);

        // Guards in inode order, so two opposite moves cannot wait for each other.
        std::optional<detail::ShareGuard> first;
        std::optional<detail::ShareGuard> second;
        if (targetExists && inodeBefore(to.st, from.st)) {
            first.emplace(to.fd);
            second.emplace(from.fd);
        } else {
            first.emplace(from.fd);
            if (targetExists) second.emplace(to.fd);
        }
        if (!stillNames(source, from.st) || (targetExists && !stillNames(target, to.st))) continue;

        // Folders too: a folder held open without delete sharing cannot be renamed.
        if (detail::deleteDenied(from.fd)) return failMove(ERROR_SHARING_VIOLATION);
        if (targetExists) {
            if (!replace) return failMove(ERROR_ALREADY_EXISTS);
            if (from.isDirectory || to.isDirectory) return failMove(ERROR_ACCESS_DENIED);
            if (detail::deleteDenied(to.fd)) return failMove(ERROR_ACCESS_DENIED);
        }
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), replace ? 0u : RENAME_NOREPLACE) != 0) {
            switch (errno) {
                case EEXIST: return failMove(ERROR_ALREADY_EXISTS);
                case ENOTEMPTY:
                case EISDIR: return failMove(ERROR_ACCESS_DENIED);
                case ENOENT:
                case ENOTDIR: {
                    struct stat st {};
                    if (::lstat(source.c_str(), &st) != 0) return failMove(detail::pathError(errno, source));
                    return failMove(ERROR_PATH_NOT_FOUND);
                }
                default: return failMove(win32ErrorFromErrno(errno));
            }
        }
        if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
            const std::string targetFolder = detail::parentFolder(target);
            const std::string sourceFolder = detail::parentFolder(source);
            if (!syncFolder(targetFolder) || (sourceFolder != targetFolder && !syncFolder(sourceFolder))) {
                return failMove(win32ErrorFromErrno(errno));
            }
        }
        return TRUE;
    }
    return failMove(ERROR_SHARING_VIOLATION);
}

}  // namespace kova::platform
