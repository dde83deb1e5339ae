/*
 * Creates or opens a file, sizes it and maps it whole for sharing between processes. The process
 * that finds it empty, under the file lock, sets up the header and lets the caller's function fill
 * the rest. The magic is stored last, and a mapping is handed out only once magic, version and
 * size all match. The caller keeps mapping and descriptor together and returns both through the
 * unmapping call.
 */
#include "world/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kova::platform::state_file {

namespace {

// Starts at 1 to skip the leading slash, and leaves out the last component: "/a/b/state" makes
// "/a" and "/a/b".
bool makeParentDirs(const std::string& path) {
    for (std::size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] != '/') continue;
        if (::mkdir(path.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

void* map(const std::string& hostPath, std::size_t size, std::uint32_t magic, std::uint32_t version,
          void (*initialise)(void* state), int& fd) {
    fd = -1;
    if (!makeParentDirs(hostPath)) return nullptr;
    const int file = ::open(hostPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0) return nullptr;
    // The file lock only orders the first initialisation between processes.
    ::flock(file, LOCK_EX);
    struct stat st {};
    bool ok = ::fstat(file, &st) == 0;
    // Size zero marks a file nobody has set up. A second process waiting on the lock then finds
    // the full size and skips initialisation.
    const bool fresh = ok && st.st_size == 0;
    if (fresh) ok = ::ftruncate(file, static_cast<off_t>(size)) == 0;
    else if (ok) ok = static_cast<std::size_t>(st.st_size) == size;
    void* mapping = ok ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0) : MAP_FAILED;
    if (mapping == MAP_FAILED) {
        ::flock(file, LOCK_UN);
        ::close(file);
        return nullptr;
    }
    auto* header = static_cast<Header*>(mapping);
    std::atomic_ref<std::uint32_t> published(header->magic);
    if (fresh) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        // Robust: if a holder dies, the next locker gets EOWNERDEAD instead of waiting forever.
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&header->lock, &attr);
        pthread_mutexattr_destroy(&attr);
        header->version = version;
        header->size = static_cast<std::uint32_t>(size);
        if (initialise) initialise(mapping);
        published.store(magic, std::memory_order_release);
    }
    ::flock(file, LOCK_UN);
    // The acquire load pairs with the release store, so version and size are read only after the
    // magic is seen.
    if (published.load(std::memory_order_acquire) != magic || header->version != version || header->size != size) {
        ::munmap(mapping, size);
        ::close(file);
        return nullptr;
    }
    fd = file;
    return mapping;
}

// Takes the results of a failed map as well: null and -1 are skipped.
void unmap(void* state, std::size_t size, int fd) {
    if (state) ::munmap(state, size);
    if (fd >= 0) ::close(fd);
}

}  // namespace kova::platform::state_file
