/*
 * Serves Windows memory queries and page locking from Linux calls. Locking and the working set
 * sizes share one mutex-guarded state: the kernel does the locking, while a map of locked runs
 * lets an unlock of pages that were never locked fail as on Windows. Setting the working set also
 * raises the process's locked-memory limit, so that later locks have room. Image queries walk the
 * loaded ELF objects with a visitor that searches either by contained address or by exact base.
 * The rest reports system and stack limits and steers the leak checker.
 */
#include "kova/platform/processes/memory.h"

#if defined(KOVA_ASAN)
#include <sanitizer/lsan_interface.h>
#define KOVA_LEAK_CHECKS 1
#endif

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

namespace kova::platform {

namespace {

// Asked once and kept. The masks below rely on the size being a power of two, which the fallback
// of 4096 is as well.
std::uintptr_t pageSize() {
    static const std::uintptr_t size = [] {
        long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::uintptr_t>(s) : std::uintptr_t{4096};
    }();
    return size;
}

struct MemoryState {
    std::mutex mutex;
    // Locked page runs [start, end), kept disjoint and merged.
    std::map<std::uintptr_t, std::uintptr_t> locked;
    SIZE_T minimum = 204800;
    SIZE_T maximum = 1413120;
    DWORD flags = QUOTA_LIMITS_HARDWS_MIN_DISABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE;
};

MemoryState& memoryState() {
    static MemoryState* instance = new MemoryState();  // used until the process ends
    return *instance;
}

// Widens the bytes to whole pages. With 4096-byte pages, address 0x1FFF and size 2 give 0x1000 to
// 0x3000, two pages for two bytes. Null, size 0 and ranges that would wrap past the top of the
// address space are refused.
bool pageRange(void* address, SIZE_T size, std::uintptr_t& start, std::uintptr_t& end) {
    if (!address || size == 0) return false;
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
    if (size > UINTPTR_MAX - a) return false;
    start = a & ~(pageSize() - 1);
    end = a + size;
    if (end % pageSize() != 0) {
        // Rounding up could itself wrap to 0, so the last page's worth of addresses is turned away
        // first.
        if (end > UINTPTR_MAX - pageSize()) return false;
        end = (end | (pageSize() - 1)) + 1;
    }
    return true;
}

// Accepts only the value GetCurrentProcess returns, not another handle that refers to the same
// process.
bool isCurrentProcess(HANDLE process) {
    return process == GetCurrentProcess();
}

// Records [start, end) as locked, merging with neighbours. Caller holds the mutex.
void addLocked(MemoryState& s, std::uintptr_t start, std::uintptr_t end) {
    // Runs that merely touch are merged too. With [0x1000,0x3000) and [0x5000,0x6000) recorded,
    // adding [0x3000,0x5000) first takes in the run before it and then the one after, leaving the
    // single run [0x1000,0x6000).
    auto it = s.locked.upper_bound(start);
    if (it != s.locked.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
            start = prev->first;
            end = std::max(end, prev->second);
            it = s.locked.erase(prev);
        }
    }
    while (it != s.locked.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = s.locked.erase(it);
    }
    s.locked.emplace(start, end);
}

// Because touching runs are merged, a fully locked range lies within one run, and checking the
// last run that starts at or before it is enough.
bool whollyLocked(const MemoryState& s, std::uintptr_t start, std::uintptr_t end) {
    auto it = s.locked.upper_bound(start);
    if (it == s.locked.begin()) return false;
    --it;
    return it->first <= start && it->second >= end;
}

// Call only after whollyLocked said yes under the same lock; with no run at or before start, the
// step back would leave the map. Taking [0x2000,0x3000) out of [0x1000,0x5000) leaves
// [0x1000,0x2000) and [0x3000,0x5000).
void removeLocked(MemoryState& s, std::uintptr_t start, std::uintptr_t end) {
    auto it = s.locked.upper_bound(start);
    --it;  // wholly locked: the run holding start exists
    const std::uintptr_t runStart = it->first;
    const std::uintptr_t runEnd = it->second;
    s.locked.erase(it);
    if (runStart < start) s.locked.emplace(runStart, start);
    if (end < runEnd) s.locked.emplace(end, runEnd);
}

// Only ever raises the soft limit, and at most to the hard one: soft 65536, hard 131072 and
// minimum 204800 end at 131072. Failure is ignored here; a later lock beyond the limit reports it.
void raiseLockLimitFor(SIZE_T minimum) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= minimum) return;
    rlim_t wanted = static_cast<rlim_t>(minimum);
    if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
    if (wanted <= limit.rlim_cur) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_MEMLOCK, &limit);
}

// The system calls themselves: sanitizer runtimes replace mlock and munlock by no-ops.
int lockPages(void* start, std::size_t bytes) { return static_cast<int>(::syscall(SYS_mlock, start, bytes)); }
int unlockPages(void* start, std::size_t bytes) { return static_cast<int>(::syscall(SYS_munlock, start, bytes)); }

}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) {
    if (!info) return;
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
    info->dwPageSize = static_cast<DWORD>(pageSize());
    info->lpMinimumApplicationAddress = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x10000));
    info->lpMaximumApplicationAddress = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x7FFFFFFEFFFFull));
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1u;
    // Shifting a 64-bit one by 64 is undefined, hence the separate case. Eight processors give
    // 0xFF.
    info->dwActiveProcessorMask =
        info->dwNumberOfProcessors >= 64 ? ~ULONG_PTR{0} : ((ULONG_PTR{1} << info->dwNumberOfProcessors) - 1);
    info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

// The mutex covers both the system call and the record, so a concurrent unlock can't slip between
// them and leave the map at odds with the kernel. Locks do not count: pages locked twice are freed
// by one unlock.
BOOL VirtualLock(void* address, SIZE_T size) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    if (!pageRange(address, size, start, end)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MemoryState& s = memoryState();
    std::lock_guard lock(s.mutex);
    void* first = reinterpret_cast<void*>(start);
    if (lockPages(first, end - start) != 0) {
        // Saved at once, because the msync probe below overwrites errno.
        const int err = errno;
        // ENOMEM covers both an unmapped range and the locked-memory limit; msync tells them apart.
        if (err == ENOMEM && ::msync(first, end - start, MS_ASYNC) != 0 && errno == ENOMEM) {
            SetLastError(ERROR_NOACCESS);
        } else if (err == ENOMEM || err == EPERM || err == EAGAIN) {
            SetLastError(ERROR_WORKING_SET_QUOTA);
        } else {
            SetLastError(win32ErrorFromErrno(err));
        }
        return FALSE;
    }
    addLocked(s, start, end);
    return TRUE;
}

BOOL VirtualUnlock(void* address, SIZE_T size) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    if (!pageRange(address, size, start, end)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MemoryState& s = memoryState();
    std::lock_guard lock(s.mutex);
    // The whole range must be locked; if one page is not, the call fails and the other pages stay
    // locked.
    if (!whollyLocked(s, start, end)) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    if (unlockPages(reinterpret_cast<void*>(start), end - start) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    // Only after the kernel agreed, so a failed unlock leaves the record as it was.
    removeLocked(s, start, end);
    return TRUE;
}

BOOL GetProcessWorkingSetSizeEx(HANDLE process, SIZE_T* minimum, SIZE_T* maximum, DWORD* flags) {
    if (!isCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!minimum || !maximum || !flags) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    MemoryState& s = memoryState();
    std::lock_guard lock(s.mutex);
    *minimum = s.minimum;
    *maximum = s.maximum;
    *flags = s.flags;
    return TRUE;
}

// All checks come before the first change, so a refused call leaves the sizes and flags as they
// were. The sizes are stored for the matching query; their one effect on the system is the raised
// lock limit.
BOOL SetProcessWorkingSetSizeEx(HANDLE process, SIZE_T minimum, SIZE_T maximum, DWORD flags) {
    if (!isCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    constexpr DWORD known = QUOTA_LIMITS_HARDWS_MIN_ENABLE | QUOTA_LIMITS_HARDWS_MIN_DISABLE |
                            QUOTA_LIMITS_HARDWS_MAX_ENABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE;
    const bool bothMin = (flags & QUOTA_LIMITS_HARDWS_MIN_ENABLE) && (flags & QUOTA_LIMITS_HARDWS_MIN_DISABLE);
    const bool bothMax = (flags & QUOTA_LIMITS_HARDWS_MAX_ENABLE) && (flags & QUOTA_LIMITS_HARDWS_MAX_DISABLE);
    // (SIZE_T)-1 for both asks Windows to trim the working set; the layer has nothing to trim.
    const bool trim = minimum == static_cast<SIZE_T>(-1) && maximum == static_cast<SIZE_T>(-1);
    if ((flags & ~known) != 0 || bothMin || bothMax || trim || minimum > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MemoryState& s = memoryState();
    std::lock_guard lock(s.mutex);
    s.minimum = minimum;
    s.maximum = maximum;
    // The minimum and maximum flag pairs are replaced independently, and a pair the caller leaves
    // out keeps its state. Passing only QUOTA_LIMITS_HARDWS_MIN_ENABLE clears the minimum's
    // disable flag and leaves the maximum's setting alone.
    DWORD kept = s.flags;
    if (flags & (QUOTA_LIMITS_HARDWS_MIN_ENABLE | QUOTA_LIMITS_HARDWS_MIN_DISABLE)) {
        kept = (kept & ~(QUOTA_LIMITS_HARDWS_MIN_ENABLE | QUOTA_LIMITS_HARDWS_MIN_DISABLE)) |
               (flags & (QUOTA_LIMITS_HARDWS_MIN_ENABLE | QUOTA_LIMITS_HARDWS_MIN_DISABLE));
    }
    if (flags & (QUOTA_LIMITS_HARDWS_MAX_ENABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE)) {
        kept = (kept & ~(QUOTA_LIMITS_HARDWS_MAX_ENABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE)) |
               (flags & (QUOTA_LIMITS_HARDWS_MAX_ENABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE));
    }
    s.flags = kept;
    raiseLockLimitFor(minimum);
    return TRUE;
}

// The limits are the lowest stack address and the address just past the highest. Both are 0 if the
// thread's attributes can't be read, and either pointer may be null.
void GetCurrentThreadStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* stackAddress = nullptr;
        std::size_t stackSize = 0;
        if (::pthread_attr_getstack(&attr, &stackAddress, &stackSize) == 0) {
            low = reinterpret_cast<ULONG_PTR>(stackAddress);
            high = low + stackSize;
        }
        ::pthread_attr_destroy(&attr);
    }
    if (lowLimit) *lowLimit = low;
    if (highLimit) *highLimit = high;
}

namespace {

// Read permission is not looked at: each result includes reading, so a segment marked only PF_X is
// reported as PAGE_EXECUTE_READ.
DWORD protectionOf(ElfW(Word) flags) {
    const bool write = (flags & PF_W) != 0;
    if (flags & PF_X) return write ? PAGE_EXECUTE_READWRITE : PAGE_EXECUTE_READ;
    return write ? PAGE_READWRITE : PAGE_READONLY;
}

// The layout pointer picks the mode: null searches by address, otherwise by base, with the layout
// filled in on a match.
struct ImageSearch {
    std::uintptr_t address = 0;  // find the image holding this address
    std::uintptr_t base = 0;     // or the image starting here
    LoadedImageLayout* layout = nullptr;
    bool found = false;
};

// Called by dl_iterate_phdr once per loaded object. A nonzero return ends the walk and becomes its
// result, so 0 means go on.
int visitImage(dl_phdr_info* info, std::size_t, void* context) {
    auto* search = static_cast<ImageSearch*>(context);
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t end = start + ph.p_memsz;
        // The base is rounded down to its page, while the end stays the exact last byte plus one.
        low = std::min(low, start & ~(pageSize() - 1));
        high = std::max(high, end);
        if (search->address >= start && search->address < end) holds = true;
    }
    // No loadable segment was seen, so low still holds its starting value and must not be
    // compared.
    if (high == 0) return 0;
    const bool match = search->layout ? low == search->base : holds;
    if (!match) return 0;
    search->found = true;
    search->base = low;
    if (search->layout) {
        search->layout->base = reinterpret_cast<const void*>(low);
        search->layout->end = reinterpret_cast<const void*>(high);
        search->layout->segments.clear();
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
            search->layout->segments.push_back(ImageSegment{
                reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr), static_cast<SIZE_T>(ph.p_memsz),
                protectionOf(ph.p_flags)});
        }
    }
    return 1;
}

}  // namespace

// Gives the page-aligned start of the image with a segment holding the address, or null. An
// address in a gap between segments does not match.
const void* loadedImageBase(const void* address) {
    ImageSearch search;
    search.address = reinterpret_cast<std::uintptr_t>(address);
    if (!address || ::dl_iterate_phdr(visitImage, &search) == 0 || !search.found) return nullptr;
    return reinterpret_cast<const void*>(search.base);
}

// The base must equal the image's page-aligned start, as loadedImageBase returns it; an address
// further inside fails. On failure the layout is left empty, not with its former contents.
bool queryLoadedImage(const void* base, LoadedImageLayout& out) {
    out = LoadedImageLayout{};
    ImageSearch search;
    search.base = reinterpret_cast<std::uintptr_t>(base);
    search.layout = &out;
    if (!base || ::dl_iterate_phdr(visitImage, &search) == 0 || !search.found) {
        out = LoadedImageLayout{};
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Tells the leak checker to leave this block out of its report; without leak checks it does
// nothing. The block is not freed.
void KeepAbandoned(const void* block) noexcept {
#if defined(KOVA_LEAK_CHECKS)
    if (block != nullptr) __lsan_ignore_object(block);
#else
    (void)block;
#endif
}

// The pause applies to the current thread and nests by counting, so the object must be destroyed
// on the thread that created it to keep the count balanced.
LeakChecksPausedHere::LeakChecksPausedHere() noexcept {
#if defined(KOVA_LEAK_CHECKS)
    __lsan_disable();
#endif
}

LeakChecksPausedHere::~LeakChecksPausedHere() {
#if defined(KOVA_LEAK_CHECKS)
    __lsan_enable();
#endif
}

}  // namespace kova::platform
