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

#include "file_system_internal.h"

namespace kova::platform::detail {

namespace {

constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFF00000000LL);

// bit index 0 read, 1 write, 2 delete
off_t accessByte(unsigned bit) { return kLockBase + static_cast<off_t>(bit); }
off_t denyByte(unsigned bit) { return kLockBase + 3 + static_cast<off_t>(bit); }

bool lockedByOthers(int fd, off_t offset) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = offset;
    query.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0) return false;
    return query.l_type != F_UNLCK;
}

bool takeShared(int fd, off_t offset) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

ShareGuard::ShareGuard(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ShareGuard::~ShareGuard() { ::flock(fd_, LOCK_UN); }

bool shareConflicts(int fd, unsigned accessBits, unsigned shareBits) {
    for (unsigned bit = 0; bit < 3; ++bit) {
        unsigned right = 1u << bit;
        // Someone else holding a right we do not share, or not sharing a right we want.
        if ((accessBits & right) != 0 && lockedByOthers(fd, denyByte(bit))) return true;
        if ((shareBits & right) == 0 && lockedByOthers(fd, accessByte(bit))) return true;
    }
    return false;
}

bool recordShareLocks(int fd, unsigned accessBits, unsigned shareBits) {
    for (unsigned bit = 0; bit < 3; ++bit) {
        unsigned right = 1u << bit;
        if ((accessBits & right) != 0 && !takeShared(fd, accessByte(bit))) return false;
        if ((shareBits & right) == 0 && !takeShared(fd, denyByte(bit))) return false;
    }
    return true;
}

bool deleteDenied(int fd) { return lockedByOthers(fd, denyByte(2)); }

int openForShareCheck(const std::string& hostPath, bool& isDirectory) {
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
    return fd;
}

}  // namespace kova::platform::detail
