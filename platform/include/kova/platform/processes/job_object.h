// Job objects: a group of processes killed together, with limits.
//
// A job is a cgroup (v1 "memory") where one can be made, which carries the memory limit;
// else it is only the process group of its members, reported as degraded. The process
// limit holds for members assigned while suspended, in a job with a cgroup: a seccomp filter
// stops each new process until the job counts its members (a cgroup's pids.max counts
// threads, which would starve a child's own threads); a creation past the limit fails with
// EAGAIN in the member. A member that the memory limit killed reports 0xC0000017.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"
#include "kova/platform/files/file_system.h"  // SECURITY_ATTRIBUTES

namespace kova::platform {

constexpr DWORD JOB_OBJECT_LIMIT_ACTIVE_PROCESS = 0x00000008;
constexpr DWORD JOB_OBJECT_LIMIT_JOB_MEMORY = 0x00000200;
constexpr DWORD JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION = 0x00000400;
constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;

enum JOBOBJECTINFOCLASS { JobObjectExtendedLimitInformation = 9 };

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    std::size_t MinimumWorkingSetSize;
    std::size_t MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    std::uintptr_t Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};

struct IO_COUNTERS {
    ULONGLONG ReadOperationCount, WriteOperationCount, OtherOperationCount;
    ULONGLONG ReadTransferCount, WriteTransferCount, OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    std::size_t ProcessMemoryLimit;
    std::size_t JobMemoryLimit;
    std::size_t PeakProcessMemoryUsed;
    std::size_t PeakJobMemoryUsed;
};

// Unnamed jobs only (a name or security attributes → NULL, 87).
HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES* jobAttributes, LPCWSTR name);
// Only JobObjectExtendedLimitInformation with LimitFlags within ACTIVE_PROCESS, JOB_MEMORY,
// DIE_ON_UNHANDLED_EXCEPTION and KILL_ON_JOB_CLOSE; anything else → FALSE, 87.
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void* info, DWORD length);
// The process must not have run outside a job yet (created suspended) for the limits to hold.
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
// Writes each member's exit record with `exitCode`, then kills every member.
BOOL TerminateJobObject(HANDLE job, UINT exitCode);

// True when the job has no cgroup and holds its members only as a process group.
bool isDegradedJob(HANDLE job);

enum class JobCallFault { Create, SetInformation, Assign };
void failNextJobCall(JobCallFault call, DWORD error);

// The user's temp folder, full and with a trailing backslash, as Windows picks it: TMP, else
// TEMP, else USERPROFILE, else the Windows folder (not checked to exist). The units written,
// or the size needed with the terminator when the buffer is short; 0 with the last error.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

}  // namespace kova::platform
