/*
 * Keeps a mutex-guarded, process-wide list of weakly held open files with the path each was opened
 * by, and duplicates the descriptor of one that is still alive.
 */
#include "files/pinned_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "files/file_system_internal.h"

namespace kova::platform::detail {
namespace {

std::mutex gPinsMutex;
struct Pin {
    std::weak_ptr<FileObject> file;
    std::string hostPath;
};
std::vector<Pin> gPins;

}  // namespace

void notePinnedFile(const std::shared_ptr<FileObject>& file, const std::string& hostPath) {
    std::lock_guard lock(gPinsMutex);
    std::erase_if(gPins, [](const Pin& pin) { return pin.file.expired(); });
    gPins.push_back({file, hostPath});
}

int duplicatePinnedFile(const std::string& hostPath) {
    std::lock_guard lock(gPinsMutex);
    for (const Pin& entry : gPins) {
        // The strong reference keeps the file object, and so its descriptor, alive until fcntl has
        // made the duplicate.
        const std::shared_ptr<FileObject> pin = entry.file.lock();
        struct stat st {};
        if (!pin || entry.hostPath != hostPath || ::fstat(pin->fd(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        return ::fcntl(pin->fd(), F_DUPFD_CLOEXEC, 0);
    }
    return -1;
}

}  // namespace kova::platform::detail
