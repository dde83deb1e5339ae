/*
 * Opens a file by its Windows path and gives the resource reader a callback that fetches bytes on
 * demand. The descriptor stays open until the PeFile is destroyed, because the reader may call
 * back after open returns.
 */
#include "system/pe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files/file_system_internal.h"
#include "kova/platform/system/version_info.h"

namespace kova::platform::detail {

PeFile::~PeFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool PeFile::open(LPCWSTR path) {
    std::string host;
    if (!resolvePath(path, host)) return false;
    fd_ = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        SetLastError(pathError(errno, host));
        return false;
    }
    struct stat info {};
    // A directory reports access denied; other non-regular files, and a failed fstat with info
    // still zeroed, report a missing resource type.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        SetLastError(S_ISDIR(info.st_mode) ? ERROR_ACCESS_DENIED : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    const int fd = fd_;
    pe::ReadAt read = [fd](std::uint64_t offset, void* out, std::size_t size) {
        auto* bytes = static_cast<char*>(out);
        // pread may return fewer bytes than asked, so the loop continues until size is reached;
        // end of file before that is a failure.
        while (size > 0) {
            const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
            if (n <= 0) return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
            offset += static_cast<std::uint64_t>(n);
        }
        return true;
    };
    if (!reader_.open(std::move(read), static_cast<std::uint64_t>(info.st_size))) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace kova::platform::detail
