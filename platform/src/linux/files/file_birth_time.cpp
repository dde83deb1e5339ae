/*
 * Finds a creation time by trying sources in order: a stated value in an extended attribute, the
 * birth time, then the status change time. The path and descriptor lookups differ in how they name
 * the file and share the decoding. If statx fails as well, the result is a zero FILETIME.
 */
#include "files/file_birth_time.h"
#include "sync/clock_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>

namespace kova::platform::detail {

namespace {

FILETIME split(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

FILETIME fromStamp(std::int64_t seconds, std::uint32_t nanoseconds) {
    return split(detail::kUnixEpochAsFileTime + static_cast<ULONGLONG>(seconds) * 10000000ull + nanoseconds / 100u);
}

// Eight bytes, least significant first; anything else is not a stated time.
bool statedTime(const unsigned char (&bytes)[8], ssize_t length, FILETIME& time) {
    // A missing attribute gives -1, as does one too long for the buffer, so bytes is read only
    // when filled.
    if (length != 8) return false;
    ULONGLONG value = 0;
    // Bytes 00 01 followed by six zeros give 256.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    time = split(value);
    return true;
}

FILETIME fromStatx(int dirFd, const char* path, int flags) {
    struct statx sx {};
    if (::statx(dirFd, path, flags, STATX_BTIME | STATX_CTIME, &sx) != 0) return FILETIME{0, 0};
    // stx_mask tells whether the file system supplied a birth time.
    const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    return fromStamp(t.tv_sec, t.tv_nsec);
}

}  // namespace

FILETIME creationTimeOfPath(const char* hostPath) {
    unsigned char bytes[8];
    FILETIME time{};
    if (statedTime(bytes, ::lgetxattr(hostPath, kCreationTimeAttribute, bytes, sizeof bytes), time)) return time;
    return fromStatx(AT_FDCWD, hostPath, AT_SYMLINK_NOFOLLOW);
}

FILETIME creationTimeOfDescriptor(int fd) {
    unsigned char bytes[8];
    FILETIME time{};
    if (statedTime(bytes, ::fgetxattr(fd, kCreationTimeAttribute, bytes, sizeof bytes), time)) return time;
    // AT_EMPTY_PATH with an empty path makes statx describe fd itself.
    return fromStatx(fd, "", AT_EMPTY_PATH);
}

}  // namespace kova::platform::detail
