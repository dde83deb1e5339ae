// Objects that WaitForSingleObject / WaitForMultipleObjects accept. Each kind of
// kernel object (event, process, later threads and mutexes) derives from Waitable.
#pragma once

#include "sync/handle_table.h"

namespace kova::platform::detail {

class Waitable : public KernelObject {
public:
    enum class Acquire { NotSignalled, Signalled, Abandoned };

    // Takes the object when it is signalled: consumes an auto-reset event, owns a mutex.
    // Never blocks.
    virtual Acquire tryAcquire() = 0;

    // A descriptor that polls readable while the object may be signalled, or -1 when the
    // object has none and the waiter re-checks it at a short interval instead.
    virtual int readinessDescriptor() const = 0;

    // False when the handle was opened without SYNCHRONIZE.
    virtual bool waitAllowed() const { return true; }

    // A wait on this object alone that is better than polling (a futex, say). Returns
    // false when the object has none, and the generic wait runs instead.
    virtual bool waitAlone(DWORD milliseconds, DWORD& result) {
        (void)milliseconds;
        (void)result;
        return false;
    }
};

// The waitable behind a handle, including the process pseudo handle; null when the
// handle is unknown or not waitable.
std::shared_ptr<Waitable> lookupWaitable(HANDLE handle);

}  // namespace kova::platform::detail
