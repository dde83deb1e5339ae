// Extended attributes of a folder's entry by name below the folder's descriptor. The kernel's
// getxattrat (6.13 on) takes the descriptor as it is; older kernels, or a filter that refuses
// the call, leave the walk through the folder's /proc name, which costs several lookups more.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "files/file_system_internal.h"

#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464
#endif

namespace kova::platform::detail {

namespace {

#ifdef SYS_getxattrat
// The kernel's struct xattr_args.
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

std::atomic<bool> getxattratRefused{false};
#endif

}  // namespace

ssize_t entryAttribute(int dirfd, const char* entry, const char* name, void* value, std::size_t size) {
#ifdef SYS_getxattrat
    if (!getxattratRefused.load(std::memory_order_relaxed)) {
        XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
        const long n = ::syscall(SYS_getxattrat, dirfd, entry, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
        // Reading a user attribute is never refused as such, so EPERM is a filter's answer.
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
        getxattratRefused.store(true, std::memory_order_relaxed);
    }
#endif
    std::string path = "/proc/self/fd/" + std::to_string(dirfd);
    path += '/';
    path += entry;
    return ::lgetxattr(path.c_str(), name, value, size);
}

}  // namespace kova::platform::detail
