// Handle types, final paths and deletion through a handle; drive types; standard handles.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "files/drive_paths.h"
#include "files/drive_table.h"
#include "files/file_system_internal.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

using detail::FileObject;

namespace {

// One slot per FileCallFault value, holding the error for the next such call to report; zero means
// no fault is waiting.
std::atomic<DWORD> gFileCallFaults[3] = {0, 0, 0};
std::atomic<bool> gLinkNextCreated{false};
std::atomic<bool> gSkewNextFinalPath{false};

// The host path an open descriptor names now; empty when it has none (deleted, or gone).
std::string pathOfDescriptor(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // readlink neither terminates the buffer nor reports truncation, so the string is built from
    // the returned length.
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    // Pipes, sockets and other nameless objects read as text such as "pipe:[123]", which has no
    // leading slash and names no host path.
    if (path.empty() || path[0] != '/') return {};
    // The name is examined with lstat, so a symbolic link that has since taken the file's place
    // counts as a different object and gives an empty result.
    struct stat byName {}, byFd {};
    // A file whose name was removed reads " (deleted)"; the name must still lead to it.
    if (::lstat(path.c_str(), &byName) != 0 || ::fstat(fd, &byFd) != 0 || byName.st_ino != byFd.st_ino ||
        byName.st_dev != byFd.st_dev)
        return {};
    return path;
}

// The host path of the world's drives in its real (link-free) form, as /proc reports paths.
bool windowsPathOfRealHost(const std::string& host, std::u16string& out) {
    // /proc reports paths with links resolved, while the world's root may itself be reached
    // through a link. The resolved root is therefore swapped back for the configured one before
    // the drive mapping sees the path.
    const std::string root = simRoot();
    if (root.empty()) return false;
    char* real = ::realpath(root.c_str(), nullptr);
    if (real == nullptr) return false;
    const std::string realRoot(real);
    std::free(real);
    std::string mapped = host;
    // The prefix must end at a path component: with a real root of /tmp/w, the path
    // /tmp/w/drives/c is rewritten but /tmp/world/c is left as it is.
    if (mapped.compare(0, realRoot.size(), realRoot) == 0 &&
        (mapped.size() == realRoot.size() || mapped[realRoot.size()] == '/'))
        mapped = root + mapped.substr(realRoot.size());
    return detail::windowsPathOfHost(mapped, out);
}

// Standard descriptors the process was started without. Each is held by /dev/null from the
// start, so that no file opened later takes its number and receives what is written to the
// stream; GetStdHandle still answers that the stream is absent.
bool gAbsentStandard[3] = {false, false, false};

// Runs as a constructor, before main. Going upwards matters because open returns the lowest free
// number: with 0 and 1 both missing, the first open yields 0 and the second yields 1, so each
// placeholder lands on the number being tested.
__attribute__((constructor)) void reserveAbsentStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int held = ::open("/dev/null", O_RDWR);
        if (held == fd) gAbsentStandard[fd] = true;
        else if (held >= 0) ::close(held);
    }
}

// Keeps one cached handle per standard stream, so repeated calls get the same value until the
// descriptor is pointed elsewhere. The handle wraps a duplicate, not the standard descriptor
// itself. A missing stream, or a failed duplication, gives null.
HANDLE stdHandleFor(int fd) {
    static std::mutex mutex;
    static HANDLE handles[3] = {nullptr, nullptr, nullptr};
    static int copies[3] = {-1, -1, -1};
    std::lock_guard<std::mutex> lock(mutex);
    // A placeholder descriptor would pass the fcntl test, so the recorded absence is checked as
    // well.
    if (gAbsentStandard[fd] || ::fcntl(fd, F_GETFD) == -1) return nullptr;
    struct stat now {}, kept {};
    // Reuse the handle while the descriptor still refers to the same open file.
    if (handles[fd] != nullptr && ::fstat(fd, &now) == 0 && ::fstat(copies[fd], &kept) == 0 &&
        now.st_ino == kept.st_ino && now.st_dev == kept.st_dev)
        return handles[fd];
    if (handles[fd] != nullptr) CloseHandle(handles[fd]);
    handles[fd] = nullptr;
    // The minimum of 3 keeps the duplicate off the standard numbers even when one of them is free,
    // and close-on-exec keeps it out of programs started later.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    copies[fd] = copy;
    handles[fd] = detail::insertHandle(std::make_shared<FileObject>(copy, detail::kRead | detail::kWrite));
    return handles[fd];
}

}  // namespace

namespace detail {

// Whatever is not a directory, device or symbolic link, including a pipe or socket, counts as an
// ordinary archive file.
DWORD attributesOfMode(unsigned mode) {
    if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FILE_ATTRIBUTE_DEVICE;
    if (S_ISLNK(mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
    return FILE_ATTRIBUTE_ARCHIVE;
}

// Reading and clearing are one atomic step, so a fault set once is delivered to a single caller
// even when several threads ask.
DWORD takeFileCallFault(FileCallFault call) { return gFileCallFaults[static_cast<int>(call)].exchange(0); }

// When armed, gives the new file a second hard link with ".link" appended. The exchange disarms
// it, so one request affects one file; a failed link is ignored.
void afterFileCreated(const std::string& hostPath) {
    if (gLinkNextCreated.exchange(false)) (void)::link(hostPath.c_str(), (hostPath + ".link").c_str());
}

}  // namespace detail

// A second call before the fault is taken replaces the first error, and passing zero withdraws it.
void failNextFileCall(FileCallFault call, DWORD error) { gFileCallFaults[static_cast<int>(call)].store(error); }
void linkNextCreatedFile() { gLinkNextCreated.store(true); }
void skewNextFinalPath() { gSkewNextFinalPath.store(true); }

// FILE_TYPE_UNKNOWN is returned both for failures and for valid handles of another kind, so the
// last error is set on each path to let callers tell them apart.
DWORD GetFileType(HANDLE file) {
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        // Other handles of the layer (named pipes, events ...) are not described here.
        SetLastError(detail::lookupHandle(file) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    struct stat st {};
    if (::fstat(object->fd(), &st) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    // Directories and block devices end up here together with regular files.
    return FILE_TYPE_DISK;
}

// The world's "final-path-skew" policy: a file whose name is its first line answers with "~"
// added, in every process of the world.
static bool finalPathSkewedByPolicy(const std::u16string& windows) {
    std::string name = worldPolicy("final-path-skew");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.empty()) return false;
    // The leading backslash makes the match cover a whole final component: the policy "a.txt"
    // matches C:\dir\a.txt but not C:\dir\ba.txt. The comparison is case-sensitive.
    const std::u16string leaf = u"\\" + widen(name);
    return windows.size() > leaf.size() && windows.compare(windows.size() - leaf.size(), leaf.size(), leaf) == 0;
}

// On success returns the length without the terminator; when the buffer is too small, returns the
// size needed including it. Zero means failure, with the reason in the last error.
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD size, DWORD flags) {
    // A null buffer is accepted only with size zero, which is how a caller asks for the required
    // length.
    if ((flags != VOLUME_NAME_DOS && flags != VOLUME_NAME_GUID) || (filePath == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const std::string host = pathOfDescriptor(object->fd());
    std::u16string windows;
    if (host.empty() || !windowsPathOfRealHost(host, windows)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    struct stat st {};
    // The directory test comes first, so asking about a folder does not use up the one-time skew.
    // The skew precedes the prefix step and so shows in both name forms.
    if (::fstat(object->fd(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        (gSkewNextFinalPath.exchange(false) || finalPathSkewedByPolicy(windows)))
        windows += u"~";
    std::u16string full = u"\\\\?\\" + windows;
    detail::DriveEntry drive;
    const bool known = detail::findDrive(windows[0], drive);
    // A drive without a letter is answered in volume form even when the DOS form was requested.
    if (flags == VOLUME_NAME_GUID || (known && drive.letterless)) {
        if (!known) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        // substr(2) drops the letter and colon, so D:\a\b.txt contributes \a\b.txt after the
        // volume's GUID.
        full = u"\\\\?\\Volume" + drive.guid + windows.substr(2);
    }
    // Equality is too small as well, since the terminator needs a place: a 10-unit path with size
    // 10 returns 11, while size 11 succeeds and returns 10. A null buffer always leaves here,
    // before the copy.
    if (full.size() >= size) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return static_cast<DWORD>(full.size() + 1);
    }
    std::memcpy(filePath, full.c_str(), (full.size() + 1) * sizeof(char16_t));
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(full.size());
}

namespace {

// A folder that cannot be opened is reported as not empty, which makes the caller refuse the
// deletion.
bool folderIsEmpty(const std::string& host) {
    DIR* dir = ::opendir(host.c_str());
    if (dir == nullptr) return false;
    bool empty = true;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// FileNameLength counts bytes, so an odd value is refused and "a.txt" is given as 10. The caller's
// buffer must cover the fixed part and the whole name.
BOOL renameByHandle(FileObject& object, const FILE_RENAME_INFO& info, DWORD bufferSize) {
    if (info.RootDirectory != nullptr || info.FileNameLength == 0 || info.FileNameLength % 2 != 0 ||
        bufferSize < offsetof(FILE_RENAME_INFO, FileName) + info.FileNameLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((object.access() & detail::kDelete) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The source is the name the descriptor has now, so a file renamed since it was opened is
    // still found.
    const std::string from = pathOfDescriptor(object.fd());
    if (from.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The name in the structure need not be terminated; the copy supplies the terminator that
    // resolvePath's pointer argument relies on.
    const std::u16string name(info.FileName, info.FileNameLength / 2);
    std::string to;
    if (!detail::resolvePath(name.c_str(), to, detail::LastLink::Keep)) return FALSE;
    // RENAME_NOREPLACE lets the kernel refuse an existing target in the same step as the rename,
    // leaving no gap between a check and the move.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), info.ReplaceIfExists ? 0u : RENAME_NOREPLACE) != 0) {
        SetLastError(errno == EEXIST || errno == ENOTEMPTY ? ERROR_ALREADY_EXISTS : detail::pathError(errno, to));
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// Handles basic information, rename and disposition. A null or undersized buffer falls past the
// first two branches to the parameter check, as does an unsupported class.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info, DWORD bufferSize) {
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (infoClass == FileBasicInfo && info != nullptr && bufferSize >= sizeof(FILE_BASIC_INFO))
        return detail::setBasicInformation(*object, *static_cast<const FILE_BASIC_INFO*>(info));
    if (infoClass == FileRenameInfo && info != nullptr && bufferSize >= offsetof(FILE_RENAME_INFO, FileName))
        return renameByHandle(*object, *static_cast<const FILE_RENAME_INFO*>(info), bufferSize);
    if (infoClass != FileDispositionInfo || info == nullptr || bufferSize < sizeof(FILE_DISPOSITION_INFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Withdrawing a pending deletion comes before the checks below, so it needs neither delete
    // access nor a surviving name.
    if (static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile == 0) {
        object->deletePending.store(false);
        return TRUE;
    }
    if ((object->access() & detail::kDelete) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat own {};
    const std::string host = pathOfDescriptor(object->fd());
    if (host.empty() || ::fstat(object->fd(), &own) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (S_ISDIR(own.st_mode) && !folderIsEmpty(host)) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        return FALSE;
    }
    if ((detail::storedAttributes(object->fd()) & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Only the mark is set here; the name stays in place, and a later call can still clear it.
    object->deletePending.store(true);
    return TRUE;
}

namespace detail {

// Removes the name only if it still leads to the descriptor's own inode and device. Failures are
// silent, and errno is restored so that the caller's error survives the cleanup.
void unlinkIfStillNamed(int fd) {
    const int savedErrno = errno;
    struct stat own {};
    const std::string host = pathOfDescriptor(fd);
    if (!host.empty() && ::fstat(fd, &own) == 0) {
        // Through the parent folder held open, so that the name checked is the name removed.
        const std::string parent = parentFolder(host);
        // A parent of "/" already ends in the separator: "/a" is cut at 1, while "/x/a" with
        // parent "/x" is cut at 3, both giving "a".
        const std::string name = host.substr(parent.size() == 1 ? 1 : parent.size() + 1);
        const int dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat named {};
        if (dir >= 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_ino == own.st_ino && named.st_dev == own.st_dev)
            (void)::unlinkat(dir, name.c_str(), S_ISDIR(own.st_mode) ? AT_REMOVEDIR : 0);
        if (dir >= 0) ::close(dir);
    }
    errno = savedErrno;
}

}  // namespace detail

// Accepts just a letter and colon with an optional backslash, such as "d:" or "D:\"; longer paths
// are not reduced to their root.
UINT GetDriveTypeW(LPCWSTR rootPathName) {
    if (rootPathName == nullptr) return DRIVE_NO_ROOT_DIR;
    const std::u16string_view root(rootPathName, wideLength(rootPathName));
    if (root.size() < 2 || root.size() > 3 || root[1] != u':' || (root.size() == 3 && root[2] != u'\\'))
        return DRIVE_NO_ROOT_DIR;
    char16_t letter = root[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z') return DRIVE_NO_ROOT_DIR;
    const char lower = static_cast<char>(letter - u'A' + 'a');
    struct stat st {};
    // The drive's folder decides whether the drive exists, whatever the table says. Folder names
    // use the lower-case letter.
    const std::string folder = worldPath(std::string("drives/") + lower);
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DRIVE_NO_ROOT_DIR;
    std::ifstream table(worldPath("drives.conf"));
    std::string line;
    while (std::getline(table, line)) {
        // The first line for the letter decides, and later ones are not read. A bare "D:" is too
        // short and is skipped.
        if (line.size() < 3 || std::toupper(static_cast<unsigned char>(line[0])) != static_cast<int>(letter) ||
            line[1] != ':')
            continue;
        std::string kind = line.substr(2);
        // Trims both ends, including the carriage return of a CRLF file, then keeps the first
        // word. If only blanks follow the colon, the kind becomes empty and the answer is
        // DRIVE_UNKNOWN.
        kind.erase(0, kind.find_first_not_of(" \t"));
        kind.erase(kind.find_last_not_of(" \t\r") + 1);
        kind = kind.substr(0, kind.find_first_of(" \t"));  // the type; device, GUID and serial follow
        if (kind == "removable") return DRIVE_REMOVABLE;
        if (kind == "remote") return DRIVE_REMOTE;
        if (kind == "cdrom") return DRIVE_CDROM;
        if (kind == "fixed") return DRIVE_FIXED;
        return DRIVE_UNKNOWN;
    }
    // Reached when the table is missing or has no line for an existing drive.
    return DRIVE_FIXED;
}

// An unknown selector gives INVALID_HANDLE_VALUE, whereas a stream that is absent gives null;
// callers have to tell the two apart.
HANDLE GetStdHandle(DWORD stdHandle) {
    switch (stdHandle) {
        case STD_INPUT_HANDLE: return stdHandleFor(0);
        case STD_OUTPUT_HANDLE: return stdHandleFor(1);
        case STD_ERROR_HANDLE: return stdHandleFor(2);
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
}

}  // namespace kova::platform
