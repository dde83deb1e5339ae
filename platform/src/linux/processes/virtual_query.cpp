/*
 * Answers VirtualQuery from the process's own /proc/self/maps. The scan finds the mapping or the
 * hole that holds the address, protectionOf turns its permission letters into a Windows page
 * constant, and moduleOf decides whether the region counts as part of a loaded image. The map is
 * read anew on each query, so the answer is a momentary view that another thread's mapping calls
 * can outdate.
 */
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>

#include "kova/platform/faults/faults.h"
#include "kova/platform/processes/memory.h"

namespace kova::platform {

namespace {

constexpr std::uintptr_t kUserTop = 0x00007FFFFFFFFFFFull;

// A private writable mapping of a file is copy-on-write; anonymous memory is plain read-write.
DWORD protectionOf(const char perms[5], bool fileBacked) {
    // `priv` needs a backing file as well as the 'p' letter: "rw-p" gives PAGE_WRITECOPY for a
    // file and PAGE_READWRITE for anonymous memory.
    const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x', priv = perms[3] == 'p' && fileBacked;
    if (x) {
        if (w) return priv ? PAGE_EXECUTE_WRITECOPY : PAGE_EXECUTE_READWRITE;
        return r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    }
    if (w) return priv ? PAGE_WRITECOPY : PAGE_READWRITE;
    return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// The module handle of the image that holds `address`, or null. A loaded module's handle is
// what dlopen answered for it (its link map); the program's own is its load base.
void* moduleOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
        return nullptr;
    // The program itself heads the loader's list, so it is the entry with no predecessor.
    if (map->l_prev == nullptr) return GetModuleHandleW(nullptr);
    return map;
}

}  // namespace

SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* buffer, SIZE_T length) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION) || at > kUserTop) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    MEMORY_BASIC_INFORMATION info{};
    const std::uintptr_t page = 4096;
    info.BaseAddress = reinterpret_cast<void*>(at & ~(page - 1));
    info.State = MEM_FREE;
    info.Protect = PAGE_NOACCESS;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps != nullptr) {
        char line[4096];
        while (std::fgets(line, sizeof line, maps) != nullptr) {
            unsigned long start = 0, end = 0, inode = 0;
            char perms[5] = {};
            int pathAt = 0;
            // Four stored values are expected: start, end, permissions and inode. The starred
            // fields and %n do not count towards the result.
            if (std::sscanf(line, "%lx-%lx %4s %*s %*s %lu %n", &start, &end, perms, &inode, &pathAt) < 4) continue;
            // The lines come in ascending address order, so the first mapping that starts above
            // the address shows that it lies in a gap.
            if (at < start) {
                // A hole between two mappings.
                info.RegionSize = start - (at & ~(page - 1));
                break;
            }
            if (at >= end) continue;
            info.State = MEM_COMMIT;
            info.Protect = protectionOf(perms, inode != 0);
            info.AllocationProtect = info.Protect;
            // Measured from the queried page, not from the mapping's start: address 0x2345 in
            // 0x1000-0x5000 gives base 0x2000 and size 0x3000.
            info.RegionSize = end - (at & ~(page - 1));
            void* module = moduleOf(address);
            if (module != nullptr) {
                info.Type = MEM_IMAGE;
                info.AllocationBase = module;
            } else {
                info.Type = inode != 0 ? MEM_MAPPED : MEM_PRIVATE;
                info.AllocationBase = reinterpret_cast<void*>(start);
            }
            break;
        }
        std::fclose(maps);
    }
    std::memcpy(buffer, &info, sizeof info);
    return sizeof info;
}

}  // namespace kova::platform
