#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kova/platform/faults/faults.h"
#include "kova/platform/text.h"
#include "processes/system_modules_internal.h"

namespace kova::platform {

namespace {

std::atomic<ULONG_PTR> gMainBase{0};

// The first object dl_iterate_phdr reports is the main program. Its base is the load
// bias plus its lowest loadable segment (0 for a position-independent program).
int firstObject(dl_phdr_info* info, size_t, void* data) {
    ULONG_PTR lowest = ~ULONG_PTR{0};
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && header.p_vaddr < lowest) lowest = header.p_vaddr;
    }
    if (lowest == ~ULONG_PTR{0}) lowest = 0;
    auto page = static_cast<ULONG_PTR>(::sysconf(_SC_PAGESIZE));
    *static_cast<ULONG_PTR*>(data) = info->dlpi_addr + (lowest & ~(page - 1));
    return 1;
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName) {
        if (HMODULE builtin = detail::builtinModuleHandle(moduleName)) return builtin;
        // A library already in the process, by its file or soname; nothing is loaded.
        const std::string name = narrow(moduleName);
        void* loaded = name.empty() || name.find('/') != std::string::npos
                           ? nullptr
                           : ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (loaded == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        // NOLOAD still counts a reference; the handle stays valid while the library is loaded.
        ::dlclose(loaded);
        return loaded;
    }
    ULONG_PTR base = gMainBase.load(std::memory_order_acquire);
    if (base == 0) {
        ::dl_iterate_phdr(firstObject, &base);
        gMainBase.store(base, std::memory_order_release);
    }
    return reinterpret_cast<HMODULE>(base);
}

}  // namespace kova::platform
