// The removal log. The folder two levels above the INF the caller named may be one a user can
// write, so everything is opened by handle: the folder without following links, "logs" as a
// plain folder (or created with the state file's descriptor), and the log as a plain file of
// one link (or created the same way). Anything else means no log file; standard error still
// gets every line.
#include <string>

#include "devnode/console.h"
#include "devnode/package/activation_state.h"
#include "devnode/removal/removal.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::devnode {

std::u16string removeLogPath;

namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

constexpr char16_t kLogName[] = u"kova_devnode.log";
constexpr std::uint64_t kLogLimit = 0x40000000;
constexpr p::DWORD kAppendAccess = 0x0004u | 0x0080u | p::READ_CONTROL;  // append, read attributes
constexpr p::ULONG kOpenDisposition = p::FILE_OPEN;

pi::Directory logFolder;

std::u16string cutAtLastSeparator(const std::u16string& path) {
    const std::size_t at = path.find_last_of(u"\\/");
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

struct Descriptor {
    p::PSECURITY_DESCRIPTOR value = nullptr;
    ~Descriptor() {
        if (value) p::LocalFree(value);
    }
};

// A handle to the log for appending, or INVALID_HANDLE_VALUE.
p::HANDLE openLog() {
    if (logFolder.empty()) return p::INVALID_HANDLE_VALUE;
    const pi::NativeApi api = pi::loadNativeApi();
    p::HANDLE handle = pi::ntOpenRelative(api, logFolder.handle(), kLogName, kAppendAccess, false, kOpenDisposition,
                                          nullptr);
    if (handle == nullptr || handle == p::INVALID_HANDLE_VALUE) {
        if (p::GetLastError() != p::ERROR_FILE_NOT_FOUND) return p::INVALID_HANDLE_VALUE;
        Descriptor descriptor;
        if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateSddl, 1, &descriptor.value, nullptr)) {
            return p::INVALID_HANDLE_VALUE;
        }
        pi::File created;
        if (!pi::Directory::createFile(logFolder, created, kLogName, kLogLimit, descriptor.value)) {
            return p::INVALID_HANDLE_VALUE;
        }
        created.close();
        handle = pi::ntOpenRelative(api, logFolder.handle(), kLogName, kAppendAccess, false, kOpenDisposition, nullptr);
        if (handle == nullptr || handle == p::INVALID_HANDLE_VALUE) return p::INVALID_HANDLE_VALUE;
    }
    p::BY_HANDLE_FILE_INFORMATION information{};
    if (!pi::isPlainDiskObject(handle, false) || !p::GetFileInformationByHandle(handle, &information) ||
        information.nNumberOfLinks != 1) {
        p::CloseHandle(handle);
        return p::INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

void openRemoveLog(const std::u16string& givenInf) {
    removeLogPath.clear();
    logFolder = pi::Directory();
    const std::u16string top = cutAtLastSeparator(cutAtLastSeparator(givenInf));
    if (top.empty()) return;
    const pi::Directory above = pi::Directory::openAbsolute(top, pi::loadNativeApi());
    if (above.empty()) return;
    pi::Directory logs = pi::Directory::openSubdirectory(above, u"logs");
    if (logs.empty()) {
        if (p::GetLastError() != p::ERROR_FILE_NOT_FOUND && p::GetLastError() != p::ERROR_PATH_NOT_FOUND) return;
        Descriptor descriptor;
        if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateSddl, 1, &descriptor.value, nullptr)) return;
        if (!pi::Directory::createSubdirectory(above, logs, u"logs", descriptor.value)) return;
    }
    logFolder = logs;
    removeLogPath = top + u"\\logs\\" + kLogName;
}

void logRemove(const std::u16string& text) {
    writeError(u"kova_devnode: %ls\n", text.c_str());
    if (removeLogPath.empty()) return;
    const p::HANDLE log = openLog();
    if (log == p::INVALID_HANDLE_VALUE) return;
    p::SYSTEMTIME now{};
    p::GetSystemTime(&now);
    const std::string line =
        p::formatWide(u"[%04u-%02u-%02u %02u:%02u:%02u.%03u] remove: %ls\n", static_cast<unsigned>(now.wYear),
                      static_cast<unsigned>(now.wMonth), static_cast<unsigned>(now.wDay),
                      static_cast<unsigned>(now.wHour), static_cast<unsigned>(now.wMinute),
                      static_cast<unsigned>(now.wSecond), static_cast<unsigned>(now.wMilliseconds), text.c_str());
    p::LARGE_INTEGER zero{};
    if (p::SetFilePointerEx(log, zero, nullptr, p::FILE_END)) {
        p::DWORD wrote = 0;
        p::WriteFile(log, line.data(), static_cast<p::DWORD>(line.size()), &wrote, nullptr);
    }
    p::CloseHandle(log);
}

}  // namespace kova::devnode
