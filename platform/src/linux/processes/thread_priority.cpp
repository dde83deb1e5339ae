/*
 * Maps the Windows thread-priority and multimedia-class calls onto pthread scheduling. Plain
 * priorities are mostly bookkeeping in a thread-local value, with real-time scheduling tried for
 * the time-critical level. A multimedia registration saves the calling thread's scheduling, raises
 * it if the policy says so, and hands out a handle to an MmcssTask; later calls look that object
 * up to shift the priority or restore what was saved. The two paths keep separate records:
 * registering leaves tPriority as it was.
 */
#include "kova/platform/processes/thread_priority.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "sync/handle_table.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

// The pseudo handle Windows gives for the current thread.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

// What GetThreadPriority reports. The kernel is not asked, because the levels below time-critical
// have no scheduling of their own here and would otherwise be lost. A new thread starts at normal.
thread_local int tPriority = THREAD_PRIORITY_NORMAL;

// Holds the scheduling a thread had before it registered. With `changed` false nothing was raised,
// so revert leaves the thread alone.
class MmcssTask final : public detail::KernelObject {
public:
    MmcssTask(pthread_t thread, int policy, sched_param param, bool changed)
        : thread_(thread), policy_(policy), param_(param), changed_(changed) {}
    pthread_t thread() const { return thread_; }
    void revert() const {
        if (changed_) pthread_setschedparam(thread_, policy_, &param_);
    }
    bool changed() const { return changed_; }

private:
    pthread_t thread_;
    int policy_;
    sched_param param_;
    bool changed_;
};

enum class MmcssPolicy { Real, Deny, Allow };

// Read afresh at each registration. An empty path, an unreadable file or an unknown word falls
// back to Real; `allow` lets registration succeed without touching the scheduling.
MmcssPolicy mmcssPolicy() {
    const std::string path = worldPath("policy/mmcss");
    if (path.empty()) return MmcssPolicy::Real;
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return MmcssPolicy::Real;
    if (word == "deny") return MmcssPolicy::Deny;
    if (word == "allow") return MmcssPolicy::Allow;
    return MmcssPolicy::Real;
}

// Fails where the process lacks the privilege or resource limit for real-time scheduling;
// SetThreadPriority ignores that, while registration reports it.
bool realTime(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != kCurrentThread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL: break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    if (priority == THREAD_PRIORITY_TIME_CRITICAL) {
        realTime(50);  // best effort: Windows grants this to any thread of the process
    } else if (tPriority == THREAD_PRIORITY_TIME_CRITICAL) {
        // SCHED_OTHER requires a static priority of zero, which the zeroed struct supplies.
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    tPriority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    if (thread != kCurrentThread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return tPriority;
}

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, DWORD* taskIndex) {
    if (!taskName || !taskIndex) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string task(taskName);
    int priority = 0;
    if (task == u"Pro Audio") {
        priority = 70;
    } else if (task == u"Audio") {
        priority = 60;
    } else {
        SetLastError(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    const MmcssPolicy policy = mmcssPolicy();
    if (policy == MmcssPolicy::Deny) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return nullptr;
    }
    // Has to be read before realTime runs, or revert would restore the raised values.
    int oldPolicy = SCHED_OTHER;
    sched_param oldParam{};
    pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam);
    bool changed = false;
    if (policy == MmcssPolicy::Real) {
        if (!realTime(priority)) {
            SetLastError(ERROR_SERVICE_NOT_ACTIVE);  // the system grants no real-time class here
            return nullptr;
        }
        changed = true;
    }
    *taskIndex = 1;
    return detail::insertHandle(std::make_shared<MmcssTask>(pthread_self(), oldPolicy, oldParam, changed));
}

BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority) {
    auto object = detail::lookupHandleAs<MmcssTask>(task);
    if (!object || priority < AVRT_PRIORITY_VERYLOW || priority > AVRT_PRIORITY_CRITICAL) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->changed() && pthread_equal(object->thread(), pthread_self())) {
        sched_param param{};
        int policy = SCHED_FIFO;
        pthread_getschedparam(pthread_self(), &policy, &param);
        // Falls back to the ten set at registration before adding the new offset, so repeated
        // calls do not build up. From 70, with the Windows values -2 to 2, the result runs from 70
        // to 78; going from 78 back to normal gives 70 + 0 + 4 = 74.
        param.sched_priority = (param.sched_priority / 10) * 10 + 2 * static_cast<int>(priority) + 4;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    return TRUE;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE task) {
    auto object = detail::lookupHandleAs<MmcssTask>(task);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Scheduling is put back when the registering thread itself calls; the handle is removed
    // either way.
    if (pthread_equal(object->thread(), pthread_self())) object->revert();
    detail::removeHandle(task);
    return TRUE;
}

}  // namespace kova::platform
