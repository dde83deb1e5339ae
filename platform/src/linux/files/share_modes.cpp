// Windows share modes between processes, kept as OFD byte-range locks on reserved
// offsets far beyond any real data of the file itself: one shared lock byte per granted
// access right and one per right the handle does not share. OFD locks belong to the
// open file description, so they go away with its last descriptor, also when the
// holder is killed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "files/file_system_internal.h"

namespace kova::platform::detail {

namespace {

constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFF00000000LL);

// bit index 0 read, 1 write, 2 delete: access bytes 0..2, deny bytes 3..5
off_t denyByte(unsigned bit) { return kLockBase + 3 + static_cast<off_t>(bit); }

// The reserved bytes as a bit set (bit i = byte kLockBase + i), taken in contiguous runs so
// that each run is one call.
template <class Call>
bool forEachRun(unsigned bytes, Call call) {
    for (unsigned first = 0; first < 6;) {
        if ((bytes & (1u << first)) == 0) {
            ++first;
            continue;
        }
        unsigned end = first;
        while (end < 6 && (bytes & (1u << end)) != 0) ++end;
        if (!call(kLockBase + static_cast<off_t>(first), static_cast<off_t>(end - first))) return false;
        first = end;
    }
    return true;
}

bool lockedByOthers(int fd, off_t offset, off_t length = 1) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = offset;
    query.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0) return false;
    return query.l_type != F_UNLCK;
}

bool takeShared(int fd, off_t offset, off_t length) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

ShareGuard::ShareGuard(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ShareGuard::~ShareGuard() { ::flock(fd_, LOCK_UN); }

bool shareConflicts(int fd, unsigned accessBits, unsigned shareBits) {
    // Someone else holding a right we do not share, or not sharing a right we want.
    unsigned bytes = 0;
    for (unsigned bit = 0; bit < 3; ++bit) {
        const unsigned right = 1u << bit;
        if ((accessBits & right) != 0) bytes |= 1u << (3 + bit);
        if ((shareBits & right) == 0) bytes |= 1u << bit;
    }
    return !forEachRun(bytes, [fd](off_t offset, off_t length) { return !lockedByOthers(fd, offset, length); });
}

bool recordShareLocks(int fd, unsigned accessBits, unsigned shareBits) {
    unsigned bytes = 0;
    for (unsigned bit = 0; bit < 3; ++bit) {
        const unsigned right = 1u << bit;
        if ((accessBits & right) != 0) bytes |= 1u << bit;
        if ((shareBits & right) == 0) bytes |= 1u << (3 + bit);
    }
    return forEachRun(bytes, [fd](off_t offset, off_t length) { return takeShared(fd, offset, length); });
}

bool deleteDenied(int fd) { return lockedByOthers(fd, denyByte(2)); }

// The byte after the share bytes marks a live holder of a delete-on-close file.
bool holdDeleteOnClose(int fd) { return takeShared(fd, kLockBase + 6, 1); }
bool deleteOnCloseHolderAlive(int fd) { return lockedByOthers(fd, kLockBase + 6); }

int openForShareCheck(const std::string& hostPath, bool& isDirectory, struct ::stat* status) {
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && (errno == ELOOP || errno == EACCES)) {
        // A symbolic link itself carries no share state; a file this user may not read
        // is handled without looking at its share state.
        fd = ::open(hostPath.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    isDirectory = S_ISDIR(st.st_mode);
    if (status != nullptr) *status = st;
    return fd;
}

}  // namespace kova::platform::detail
