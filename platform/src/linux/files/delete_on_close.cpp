// Delete-on-close files that outlive a killed holder. Windows removes such a file when the
// last handle goes, however its process ended; here a killed holder leaves the name behind,
// so the file carries a tag and its holder a lock byte, and whoever meets a tagged file
// without a live holder removes it first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/file_system_internal.h"

namespace kova::platform::detail {

namespace {

constexpr const char* kTag = "user.kova.delete-on-close";

bool tagged(int fd) {
    char value = 0;
    return ::fgetxattr(fd, kTag, &value, sizeof value) >= 0;
}

}  // namespace

bool markDeleteOnClose(int fd) {
    // The lock comes first: a reaper that sees the tag always sees the holder too.
    if (!holdDeleteOnClose(fd)) return false;
    const char value = '1';
    return ::fsetxattr(fd, kTag, &value, sizeof value, 0) == 0;
}

bool reapAbandonedDeleteOnClose(const std::string& hostPath) {
    const int saved = errno;
    // One look at the name first: most files carry no tag.
    char value = 0;
    if (::lgetxattr(hostPath.c_str(), kTag, &value, sizeof value) < 0) {
        errno = saved;
        return false;
    }
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return false;
    }
    bool reaped = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && tagged(fd)) {
        // Under the file's share guard, which a new holder also takes before it locks.
        ShareGuard guard(fd);
        if (!deleteOnCloseHolderAlive(fd)) {
            unlinkIfStillNamed(fd);
            struct stat now {};
            reaped = ::lstat(hostPath.c_str(), &now) != 0 || now.st_ino != st.st_ino;
        }
    }
    ::close(fd);
    errno = saved;
    return reaped;
}

void reapAbandonedInFolder(const std::string& hostFolder) {
    const int saved = errno;
    DIR* dir = ::opendir(hostFolder.c_str());
    if (dir == nullptr) {
        errno = saved;
        return;
    }
    std::vector<std::string> candidates;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        char value = 0;
        if (entryAttribute(dirFd, name.c_str(), kTag, &value, sizeof value) >= 0) candidates.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : candidates) reapAbandonedDeleteOnClose(hostFolder + "/" + name);
    errno = saved;
}

}  // namespace kova::platform::detail
