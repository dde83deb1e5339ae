#include "kova/platform/files/file_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files/file_system_internal.h"

namespace kova::platform {

namespace {

// Windows has no FIFOs, sockets or devices among its files; opening one here would block
// the stream (a FIFO without a writer) or read what no file holds, so such an entry is
// refused as Windows refuses an entry it may not read. The stream opens the very file that
// was judged, through its descriptor, so a swap in between changes nothing.
template <typename Stream>
bool openJudged(Stream& stream, LPCWSTR path, std::ios::openmode mode, bool mayCreate) {
    std::string host;
    if (!detail::resolvePath(path, host)) return false;
    const int fd = ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && mayCreate) {
            stream.open(host, mode);
            return stream.is_open();
        }
        SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : detail::pathError(errno, host));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    stream.open("/proc/self/fd/" + std::to_string(fd), mode);
    ::close(fd);
    return stream.is_open();
}

}  // namespace

bool openFileStream(std::ifstream& stream, LPCWSTR path, std::ios::openmode mode) {
    return openJudged(stream, path, mode | std::ios::in, false);
}

bool openFileStream(std::ofstream& stream, LPCWSTR path, std::ios::openmode mode) {
    return openJudged(stream, path, mode | std::ios::out, true);
}

}  // namespace kova::platform
