/*
 * Maps a Windows object name to a file and opens that file as an object shared between processes.
 * The file being there proves nothing: an object exists while some open descriptor holds a read
 * lock on the presence byte. namedObjectPath gives the path; openNamedObject then probes for
 * holders, runs the caller's setup and takes its own presence lock, all under the guard byte's
 * lock.
 */
#include "sync/named_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kova/platform/world.h"

namespace kova::platform::detail {

namespace {

// Lock bytes lie far beyond the object's data; locks past the end of a file are fine.
constexpr off_t kGuardByte = off_t{1} << 30;
constexpr off_t kPresenceByte = kGuardByte + 1;
constexpr std::size_t kMaxNameUnits = 260;
// An escaped unit takes five bytes, so 39 of them give 2 + 39 * 5 = 197 and fit, while 40 give 202
// and are hashed.
constexpr std::size_t kMaxFileNameBytes = 200;

}  // namespace

bool lockObjectByte(int fd, int command, short type, off_t offset) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    // A signal can interrupt the waiting form of the lock, so EINTR means try again, not failure.
    for (;;) {
        if (::fcntl(fd, command, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

namespace {

// Whether another open file description holds the presence lock; false with the last
// error when that cannot be told.
bool heldElsewhere(int fd, bool& held) {
    struct flock probe {};
    // A write lock conflicts with the read locks holders keep; probing with a read lock would miss
    // them.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kPresenceByte;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return false;
    }
    held = probe.l_type != F_UNLCK;
    return true;
}

bool isPlainUnit(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-';
}

std::string escapedFileName(std::u16string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "n-";
    for (char16_t c : name) {
        if (isPlainUnit(c)) {
            out += static_cast<char>(c);
        } else {
            // Four hex digits per unit, so "a.b" becomes "n-a%002Eb"; '%' is itself escaped, which
            // keeps different names apart.
            out += '%';
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
        }
    }
    if (out.size() <= kMaxFileNameBytes) return out;
    // Too long for one file name: a 64-bit FNV-1a of the units stands in.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char16_t c : name) {
        hash ^= static_cast<std::uint64_t>(c);
        hash *= 0x100000001b3ull;
    }
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "h-%016llx-%zu", static_cast<unsigned long long>(hash), name.size());
    return buffer;
}

}  // namespace

bool namedObjectPath(std::u16string_view name, std::string& path) {
    path.clear();
    std::string folder;
    constexpr std::u16string_view kGlobal = u"Global\\";
    constexpr std::u16string_view kLocal = u"Local\\";
    if (name.substr(0, kGlobal.size()) == kGlobal) {
        name.remove_prefix(kGlobal.size());
        folder = "objects/global";
    } else {
        if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
        folder = "objects/session-" + std::to_string(currentSessionId());
    }
    // Tested after the prefix is stripped, so "Global\" alone is refused too.
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (name.size() > kMaxNameUnits) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (name.find(u'\\') != std::u16string_view::npos || !ensureWorldDir(folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    path = worldPath(folder) + "/" + escapedFileName(name);
    return true;
}

bool openNamedObject(const std::string& path, bool create, const std::function<bool(int fd, bool existed)>& setup,
                     int& fd, bool& existed) {
    fd = -1;
    existed = false;
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    int f = ::open(path.c_str(), flags, 0666);
    if (f < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : win32ErrorFromErrno(errno));
        return false;
    }
    // Waits its turn: without the guard two creators could both find no holder and both initialise
    // the file.
    if (!lockObjectByte(f, F_OFD_SETLKW, F_WRLCK, kGuardByte)) {
        SetLastError(win32ErrorFromErrno(errno));
        ::close(f);
        return false;
    }
    // A file nobody holds is what a crashed or closed last holder left behind.
    bool held = false;
    bool ok = heldElsewhere(f, held);
    if (ok && !held && !create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        ok = false;
    }
    // The setup callback must set the last error itself when it fails.
    if (ok) ok = setup(f, held);
    // Taken before the guard is released, or the next opener would see no holder and set the
    // object up again. It is a shared lock, so holders coexist, and it lasts until the descriptor
    // is closed.
    if (ok && !lockObjectByte(f, F_OFD_SETLK, F_RDLCK, kPresenceByte)) {
        SetLastError(win32ErrorFromErrno(errno));
        ok = false;
    }
    lockObjectByte(f, F_OFD_SETLK, F_UNLCK, kGuardByte);
    if (!ok) {
        ::close(f);
        return false;
    }
    fd = f;
    existed = held;
    return true;
}

}  // namespace kova::platform::detail
