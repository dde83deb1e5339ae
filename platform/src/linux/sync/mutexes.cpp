// Named mutexes: a record in the object file says whether the mutex is owned; the owner
// holds a write lock on an ownership byte, which the kernel drops when the owner closes
// its handle or dies. A waiter that gets the lock and finds the record still saying
// "owned" knows the mutex was abandoned.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "kova/platform/sync/mutex.h"
#include "sync/named_object.h"
#include "sync/waitable.h"

namespace kova::platform {

namespace {

constexpr off_t kOwnershipByte = (off_t{1} << 30) + 2;
constexpr char kMutexMagic[8] = {'K', 'O', 'V', 'A', 'M', 'T', 'X', '1'};

struct MutexRecord {
    char magic[8];
    std::uint32_t owned;
    std::uint32_t ownerPid;
};

bool ownershipLock(int fd, short type) { return detail::lockObjectByte(fd, F_OFD_SETLK, type, kOwnershipByte); }

bool readRecord(int fd, MutexRecord& record) {
    return ::pread(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record);
}

bool writeRecord(int fd, bool owned) {
    MutexRecord record{};
    std::memcpy(record.magic, kMutexMagic, sizeof kMutexMagic);
    record.owned = owned ? 1u : 0u;
    record.ownerPid = owned ? static_cast<std::uint32_t>(::getpid()) : 0u;
    return ::pwrite(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record);
}

class NamedMutex final : public detail::Waitable {
public:
    NamedMutex(int fd, bool owned) : fd_(fd), count_(owned ? 1u : 0u) {}
    ~NamedMutex() override {
        // Closing while owning leaves the record saying "owned": the next owner finds
        // the mutex abandoned.
        ::close(fd_);
    }

    int readinessDescriptor() const override { return -1; }

    Acquire tryAcquire() override {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            ++count_;
            return Acquire::Signalled;
        }
        if (!ownershipLock(fd_, F_WRLCK)) return Acquire::NotSignalled;
        MutexRecord record{};
        const bool abandoned = readRecord(fd_, record) && record.owned != 0;
        writeRecord(fd_, true);
        count_ = 1;
        return abandoned ? Acquire::Abandoned : Acquire::Signalled;
    }

    bool release() {
        std::lock_guard lock(mutex_);
        if (count_ == 0) return false;
        if (--count_ == 0) {
            writeRecord(fd_, false);
            ownershipLock(fd_, F_UNLCK);
        }
        return true;
    }

private:
    int fd_;
    std::mutex mutex_;
    unsigned count_;
};

}  // namespace

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCWSTR name) {
    if (attributes || !name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path;
    if (!detail::namedObjectPath(name, path)) return nullptr;
    bool owned = false;
    auto setup = [&](int fd, bool existed) -> bool {
        if (existed) {
            MutexRecord record{};
            if (!readRecord(fd, record) || std::memcmp(record.magic, kMutexMagic, sizeof kMutexMagic) != 0) {
                SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to an object of another type
                return false;
            }
            return true;
        }
        // A new object, or the stale file of one whose last holder is gone.
        if (::ftruncate(fd, 0) != 0 || !writeRecord(fd, false)) {
            SetLastError(win32ErrorFromErrno(errno));
            return false;
        }
        if (initialOwner) {
            if (!ownershipLock(fd, F_WRLCK) || !writeRecord(fd, true)) {
                SetLastError(win32ErrorFromErrno(errno));
                return false;
            }
            owned = true;
        }
        return true;
    };
    int fd = -1;
    bool existed = false;
    if (!detail::openNamedObject(path, true, setup, fd, existed)) return nullptr;
    HANDLE handle = detail::insertHandle(std::make_shared<NamedMutex>(fd, owned));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto object = detail::lookupHandleAs<NamedMutex>(mutex);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object->release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

}  // namespace kova::platform
