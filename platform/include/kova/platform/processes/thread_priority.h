// Thread priorities and the multimedia class scheduler (MMCSS) tasks of audio threads.
//
// Stand-in: "Pro Audio" and "Audio" map to SCHED_FIFO 70 and 60, the time-critical
// priority to SCHED_FIFO 50 where the system allows it. The world file
// "policy/mmcss" can force the scheduler's answer: "deny" makes every registration fail
// with ERROR_SERVICE_NOT_ACTIVE, "allow" makes it succeed without changing the thread's
// scheduling (for machines without real-time rights).
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The calling thread's pseudo handle; only it is accepted by the calls below (another
// handle → ERROR_INVALID_HANDLE). It needs no CloseHandle.
HANDLE GetCurrentThread();

// One of the THREAD_PRIORITY_* values above (else ERROR_INVALID_PARAMETER). As on
// Windows a thread of the process may always raise itself: when the system refuses
// real-time scheduling the priority is still recorded and reported.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

enum AVRT_PRIORITY : int {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW = -1,
    AVRT_PRIORITY_NORMAL = 0,
    AVRT_PRIORITY_HIGH = 1,
    AVRT_PRIORITY_CRITICAL = 2,
};

// Registers the calling thread with the task ("Pro Audio" or "Audio"; another name →
// NULL, ERROR_INVALID_TASK_NAME). `taskIndex` must not be null (in: 0). The handle is
// released by AvRevertMmThreadCharacteristics on the same thread.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, DWORD* taskIndex);
BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority);
BOOL AvRevertMmThreadCharacteristics(HANDLE task);

}  // namespace kova::platform
