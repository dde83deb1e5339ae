/*
 * Blocks a thread until one of a set of kernel objects is signalled or a time limit passes. Each
 * wait first scales its timeout, then turns the handles into shared pointers, which keep the
 * objects alive even if a handle is closed meanwhile. A lone object may supply its own wait
 * through waitAlone; otherwise waitAny alternates between trying to take an object and sleeping in
 * ppoll. Only tryAcquire decides the outcome, so a wakeup by itself proves nothing.
 */
#include <poll.h>
#include <time.h>

#include <cerrno>

#include "kova/platform/sync/sync.h"
#include "processes/process_internal.h"
#include "sync/clock_internal.h"
#include "sync/waitable.h"

namespace kova::platform {

namespace detail {

// The pseudo handle from GetCurrentProcess is compared first and answered separately, before the
// general handle lookup.
std::shared_ptr<Waitable> lookupWaitable(HANDLE handle) {
    if (handle == GetCurrentProcess()) return currentProcessWaitable();
    return lookupHandleAs<Waitable>(handle);
}

}  // namespace detail

namespace {

// Objects without a descriptor are re-checked this often.
constexpr long kRecheckIntervalNs = 1'000'000;

// Fixed arrays only: the render thread waits here and must not allocate.
DWORD waitAny(std::shared_ptr<detail::Waitable>* objects, DWORD count, DWORD milliseconds) {
    // The array has room because both callers pass at most MAXIMUM_WAIT_OBJECTS objects.
    pollfd fds[MAXIMUM_WAIT_OBJECTS];
    nfds_t pollCount = 0;
    bool needsRecheck = false;
    for (DWORD i = 0; i < count; ++i) {
        int fd = objects[i]->readinessDescriptor();
        if (fd >= 0) {
            fds[pollCount++] = pollfd{fd, POLLIN, 0};
        } else {
            needsRecheck = true;
        }
    }
    // The deadline is fixed once, so early wakeups and 1 ms rechecks don't lengthen the wait. For
    // INFINITE the value is computed but not used.
    std::int64_t deadline = detail::monotonicNs() + static_cast<std::int64_t>(milliseconds) * 1'000'000;
    for (;;) {
        // Objects are tried in array order, so the lowest index wins when several are signalled.
        // This pass runs before the time check, so a timeout of 0 still tests each object once.
        for (DWORD i = 0; i < count; ++i) {
            switch (objects[i]->tryAcquire()) {
                case detail::Waitable::Acquire::Signalled: return WAIT_OBJECT_0 + i;
                case detail::Waitable::Acquire::Abandoned: return WAIT_ABANDONED + i;
                case detail::Waitable::Acquire::NotSignalled: break;
            }
        }
        std::int64_t left = -1;
        if (milliseconds != INFINITE) {
            left = deadline - detail::monotonicNs();
            if (left <= 0) return WAIT_TIMEOUT;
        }
        // One object without a descriptor caps the sleep for the whole set: with 16 ms left, or no
        // limit (-1), ppoll sleeps at most 1 ms.
        if (needsRecheck && (left < 0 || left > kRecheckIntervalNs)) left = kRecheckIntervalNs;
        timespec timeout{};
        if (left >= 0) {
            timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
        }
        int rc = ::ppoll(fds, pollCount, left >= 0 ? &timeout : nullptr, nullptr);
        if (rc < 0 && errno != EINTR) {
            SetLastError(win32ErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        // Readiness is only a hint: another waiter may take an auto-reset event first.
    }
}

// Stops at the first handle that is unknown or may not be waited on, before any object has been
// acquired.
bool collect(DWORD count, const HANDLE* handles, std::shared_ptr<detail::Waitable>* objects) {
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = detail::lookupWaitable(handles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!objects[i]->waitAllowed()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    return true;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    milliseconds = detail::scaledMilliseconds(milliseconds);
    std::shared_ptr<detail::Waitable> object;
    if (!collect(1, &handle, &object)) return WAIT_FAILED;
    DWORD result = WAIT_FAILED;
    if (object->waitAlone(milliseconds, result)) return result;
    return waitAny(&object, 1, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    milliseconds = detail::scaledMilliseconds(milliseconds);
    // Waiting for all objects at once is refused as an invalid parameter, like a count of 0 or one
    // above the array size.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<detail::Waitable> objects[MAXIMUM_WAIT_OBJECTS];
    if (!collect(count, handles, objects)) return WAIT_FAILED;
    if (count == 1) {
        DWORD result = WAIT_FAILED;
        if (objects[0]->waitAlone(milliseconds, result)) return result;
    }
    return waitAny(objects, count, milliseconds);
}

}  // namespace kova::platform
