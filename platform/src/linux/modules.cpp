/*
 * Loads shared objects through dlopen and resolves their symbols behind the Windows module calls.
 * Each successful load raises a count for its handle and each free lowers it, so a handle is
 * accepted only while loads of it are outstanding. Built-in modules are recognised first and go to
 * their own functions, without touching the counts.
 */
#include "kova/platform/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <map>
#include <string>

#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "system_modules_internal.h"

namespace kova::platform {

namespace {
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorModNotFound = 126;

std::mutex gLoadedModulesMutex;
// Each handle with the number of loads not yet freed.
std::map<void*, unsigned>& loadedModules() {
    static auto* modules = new std::map<void*, unsigned>();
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
    // A built-in module with a null name also ends here and is refused. The handle from
    // GetModuleHandleW(nullptr) is accepted although it is not in the load table.
    if (!module || (!loaded && module != GetModuleHandleW(nullptr)) || !procName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ::dlerror();
    // For that handle the search covers the global scope, which leaves out libraries loaded below
    // with RTLD_LOCAL; those need their own handle.
    void* symbol = ::dlsym(loaded ? module : RTLD_DEFAULT, procName);
    if (!symbol) {
        SetLastError(kErrorProcNotFound);
        return nullptr;
    }
    return symbol;
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    if (fileName == nullptr || file != nullptr || (flags != 0 && flags != LOAD_WITH_ALTERED_SEARCH_PATH)) {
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
    // dlopen returns the same handle for a library that is already loaded, so two loads give a
    // count of 2 and need two frees.
    ++loadedModules()[module];
    return module;
}

BOOL FreeLibrary(HMODULE module) {
    if (detail::isBuiltinModule(module)) return detail::freeBuiltinModule(module);
    {
        std::lock_guard lock(gLoadedModulesMutex);
        auto& modules = loadedModules();
        const auto found = module != nullptr ? modules.find(module) : modules.end();
        if (found == modules.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The count drops under the lock, but dlclose runs after it is released: a library's
        // destructors may call back into these functions, and the mutex is not recursive.
        if (--found->second == 0) modules.erase(found);
    }
    ::dlclose(module);
    return TRUE;
}

}  // namespace kova::platform
