/*
 * Reports the calling process's memory use in the Windows counters structure, from
 * /proc/self/status and getrusage. readStatus gathers the kilobyte figures and
 * K32GetProcessMemoryInfo converts them to bytes. Handles other than GetCurrentProcess() are
 * refused, and the caller's structure is written only after every check has passed.
 */
#include "kova/platform/processes/process_memory.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace kova::platform {

namespace {

// Kilobyte fields of /proc/self/status.
struct StatusFields {
    // A field stays 0 when the status file has no line for it; readStatus still succeeds.
    std::size_t rssKb = 0;
    std::size_t hwmKb = 0;
    std::size_t anonKb = 0;
    std::size_t swapKb = 0;
};

bool readStatus(StatusFields& fields) {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return false;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long kb = 0;
        // The blank in the format matches whatever run of tabs and spaces follows the colon.
        if (std::sscanf(line, "VmRSS: %llu", &kb) == 1) fields.rssKb = kb;
        else if (std::sscanf(line, "VmHWM: %llu", &kb) == 1) fields.hwmKb = kb;
        else if (std::sscanf(line, "RssAnon: %llu", &kb) == 1) fields.anonKb = kb;
        else if (std::sscanf(line, "VmSwap: %llu", &kb) == 1) fields.swapKb = kb;
    }
    std::fclose(file);
    return true;
}

}  // namespace

BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS_EX* counters, DWORD cb) {
    if (counters == nullptr) {
        SetLastError(87);
        return FALSE;
    }
    if (cb < sizeof(PROCESS_MEMORY_COUNTERS_EX)) {
        SetLastError(24);
        return FALSE;
    }
    if (process != GetCurrentProcess()) {
        SetLastError(6);
        return FALSE;
    }
    StatusFields fields;
    if (!readStatus(fields)) {
        SetLastError(5);
        return FALSE;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::memset(counters, 0, sizeof *counters);
    counters->cb = sizeof *counters;
    counters->PageFaultCount = static_cast<DWORD>(usage.ru_minflt + usage.ru_majflt);
    counters->WorkingSetSize = fields.rssKb * 1024u;
    counters->PeakWorkingSetSize = fields.hwmKb * 1024u;
    // Private memory is the anonymous part in RAM plus what was swapped out: 300 kB and 20 kB give
    // 327,680 bytes.
    counters->PrivateUsage = (fields.anonKb + fields.swapKb) * 1024u;
    counters->PagefileUsage = counters->PrivateUsage;
    counters->PeakPagefileUsage = counters->PrivateUsage;
    return TRUE;
}

}  // namespace kova::platform
