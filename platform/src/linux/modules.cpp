#include "kova/platform/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <set>
#include <string>

#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "system_modules_internal.h"

namespace kova::platform {

namespace {
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorModNotFound = 126;

std::mutex gLoadedModulesMutex;
std::set<void*>& loadedModules() {
    static auto* modules = new std::set<void*>();
    return *modules;
}

bool isLoadedModule(HMODULE module) {
    std::lock_guard lock(gLoadedModulesMutex);
    return loadedModules().count(module) != 0;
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
        SetLastError(kErrorProcNotFound);
        return nullptr;
    }
    return symbol;
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    if (fileName == nullptr || file != nullptr || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string host;
    if (!mapWindowsPath(fileName, host)) return nullptr;
    void* module = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        SetLastError(kErrorModNotFound);
        return nullptr;
    }
    std::lock_guard lock(gLoadedModulesMutex);
    loadedModules().insert(module);
    return module;
}

BOOL FreeLibrary(HMODULE module) {
    if (detail::isBuiltinModule(module)) return detail::freeBuiltinModule(module);
    {
        std::lock_guard lock(gLoadedModulesMutex);
        if (module == nullptr || loadedModules().erase(module) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    ::dlclose(module);
    return TRUE;
}

}  // namespace kova::platform
