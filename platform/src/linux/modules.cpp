#include "kova/platform/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {
constexpr DWORD kErrorProcNotFound = 127;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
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

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (module || !fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string drives = worldPath("drives");
    if (n <= 0 || drives.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::string host(buffer, static_cast<std::size_t>(n));
    // "$ROOT/drives/c/rest" → "C:\rest"
    if (host.size() < drives.size() + 3 || host.compare(0, drives.size() + 1, drives + "/") != 0 ||
        !std::isalpha(static_cast<unsigned char>(host[drives.size() + 1])) || host[drives.size() + 2] != '/') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::string windows;
    windows += static_cast<char>(std::toupper(static_cast<unsigned char>(host[drives.size() + 1])));
    windows += ":";
    for (std::size_t i = drives.size() + 2; i < host.size(); ++i) windows += host[i] == '/' ? '\\' : host[i];
    std::u16string wide = widen(windows);
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (wide.size() >= size) {
        wide.copy(fileName, size - 1);
        fileName[size - 1] = u'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    wide.copy(fileName, wide.size());
    fileName[wide.size()] = u'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}

}  // namespace kova::platform
