#include "kova/platform/processes/modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <map>
#include <string>
#include <string_view>

#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "processes/system_modules_internal.h"

namespace kova::platform {

namespace {

std::mutex gLoadedModulesMutex;
struct LoadedModule {
    unsigned loads = 0;
    int fd = -1;  // the file a restricted load mapped, held until the last free
};
// Each handle with the number of loads not yet freed.
std::map<void*, LoadedModule>& loadedModules() {
    static auto* modules = new std::map<void*, LoadedModule>();
    return *modules;
}

bool isLoadedModule(HMODULE module) {
    std::lock_guard lock(gLoadedModulesMutex);
    return loadedModules().count(module) != 0;
}

// The libraries the product ships beside its programs, by their Windows names, and the shared
// objects the Linux build links in their place.
struct ShippedLibrary {
    std::u16string_view windowsName;
    const char* sharedObject;
};
constexpr ShippedLibrary kShippedLibraries[] = {{u"onnxruntime.dll", "libonnxruntime.so.1"}};

const char* shippedSharedObject(std::u16string_view name) {
    for (const ShippedLibrary& library : kShippedLibraries) {
        if (library.windowsName.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
            same = lower(name[i]) == library.windowsName[i];
        }
        if (same) return library.sharedObject;
    }
    return nullptr;
}

HMODULE recordLoad(void* module, int fd) {
    std::lock_guard lock(gLoadedModulesMutex);
    LoadedModule* loaded = nullptr;
    try {
        loaded = &loadedModules()[module];
    } catch (...) {
        // No record of the load could be made: nobody could free it, so it is undone here.
        ::dlclose(module);
        if (fd >= 0) ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++loaded->loads;
    if (fd >= 0) {
        if (loaded->fd < 0)
            loaded->fd = fd;
        else
            ::close(fd);
    }
    return module;
}
}  // namespace

FARPROC GetProcAddress(HMODULE module, const char* procName) {
    if (detail::isBuiltinModule(module) && procName) return detail::builtinExport(module, procName);
    const bool loaded = module != nullptr && isLoadedModule(module);
    if (!module || (!loaded && module != GetModuleHandleW(nullptr)) || !procName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(loaded ? module : RTLD_DEFAULT, procName);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return symbol;
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    const bool restricted = flags == (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const bool shipped = flags == LOAD_LIBRARY_SEARCH_APPLICATION_DIR;
    if (fileName == nullptr || file != nullptr ||
        (flags != 0 && flags != LOAD_WITH_ALTERED_SEARCH_PATH && !restricted && !shipped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (shipped) {
        const char* object = shippedSharedObject(fileName);
        void* module = object != nullptr ? ::dlopen(object, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (module == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return recordLoad(module, -1);
    }
    std::string host;
    if (!mapWindowsPath(fileName, host)) return nullptr;
    int fd = -1;
    std::string loadName = host;
    if (restricted) {
        // The file opened now is the one mapped, through its descriptor: no search, and a name
        // swapped in after the open is not what loads. The descriptor stays open with the
        // module, so that no later load meets the same "/proc/self/fd/<n>" name.
        fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            SetLastError(win32ErrorFromErrno(errno));
            return nullptr;
        }
        loadName = "/proc/self/fd/" + std::to_string(fd);
    }
    void* module = ::dlopen(loadName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        if (fd >= 0) ::close(fd);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return recordLoad(module, fd);
}

BOOL FreeLibrary(HMODULE module) {
    if (detail::isBuiltinModule(module)) return detail::freeBuiltinModule(module);
    int fd = -1;
    {
        std::lock_guard lock(gLoadedModulesMutex);
        auto& modules = loadedModules();
        const auto found = module != nullptr ? modules.find(module) : modules.end();
        if (found == modules.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--found->second.loads == 0) {
            if (found->second.fd >= 0) fd = found->second.fd;
            modules.erase(found);
        }
    }
    ::dlclose(module);
    if (fd >= 0) ::close(fd);
    return TRUE;
}

}  // namespace kova::platform
