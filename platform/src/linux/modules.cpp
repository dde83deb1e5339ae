#include "kova/platform/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "system_modules_internal.h"

namespace kova::platform {

namespace {
constexpr DWORD kErrorProcNotFound = 127;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
    if (detail::isBuiltinModule(module) && procName) return detail::builtinExport(module, procName);
    if (!module || module != GetModuleHandleW(nullptr) || !procName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(RTLD_DEFAULT, procName);
    if (!symbol) {
        SetLastError(kErrorProcNotFound);
        return nullptr;
    }
    return symbol;
}

}  // namespace kova::platform
