#include "processes/running_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kova::platform::detail {

bool isRunningImage(const std::string& hostPath) {
    // Nothing is written: the open only asks whether writing would be allowed.
    const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ETXTBSY;
}

}  // namespace kova::platform::detail
