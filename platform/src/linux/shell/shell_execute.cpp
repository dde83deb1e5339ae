// ShellExecuteExW "runas": the world's consent policy in place of the elevation prompt; "open"
// of a folder (Explorer) or a web address (the default browser): recorded only.
#include <cstdint>
#include <cstdio>
#include <string>

#include "world/log_append.h"
#include "kova/platform/file_attributes.h"
#include "kova/platform/process.h"
#include "kova/platform/process_create.h"
#include "kova/platform/shell.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

std::string field(LPCWSTR text) { return text ? narrow(std::u16string(text)) : std::string(); }

bool isWebAddress(const std::u16string& file) {
    return file.rfind(u"https://", 0) == 0 || file.rfind(u"http://", 0) == 0;
}

bool isFolder(LPCWSTR file) {
    const DWORD attributes = GetFileAttributesW(file);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

BOOL shellOpen(SHELLEXECUTEINFOW* info);

bool consentGiven() { return worldPolicy("elevation-consent") == "accept"; }

BOOL refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW) || !info->lpFile) return refuse(ERROR_INVALID_PARAMETER);
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%X", static_cast<unsigned>(info->fMask));
    detail::appendWorldLogLine("shell.log", field(info->lpVerb) + "\t" + field(info->lpFile) + "\t" +
                                                field(info->lpParameters) + "\t" + field(info->lpDirectory) + "\t" +
                                                std::to_string(info->nShow) + "\t" + mask + "\n");
    info->hProcess = nullptr;
    if (info->lpVerb && std::u16string(info->lpVerb) == u"open") return shellOpen(info);
    if (!info->lpVerb || std::u16string(info->lpVerb) != u"runas") return refuse(ERROR_NO_ASSOCIATION);
    if (!consentGiven()) return refuse(ERROR_CANCELLED);
    std::u16string commandLine = u"\"" + std::u16string(info->lpFile) + u"\"";
    if (info->lpParameters && info->lpParameters[0]) commandLine += u" " + std::u16string(info->lpParameters);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(info->lpFile, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        return refuse(GetLastError() == ERROR_INVALID_PARAMETER ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    }
    CloseHandle(process.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = process.hProcess;
    } else {
        CloseHandle(process.hProcess);
    }
    info->hInstApp = reinterpret_cast<void*>(static_cast<std::uintptr_t>(42));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

BOOL shellOpen(SHELLEXECUTEINFOW* info) {
    if (worldPolicy("shell-open") == "fail") return refuse(ERROR_NO_ASSOCIATION);
    if (!isWebAddress(info->lpFile) && !isFolder(info->lpFile)) {
        return refuse(GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND
                          ? ERROR_FILE_NOT_FOUND
                          : ERROR_NO_ASSOCIATION);
    }
    info->hInstApp = reinterpret_cast<void*>(static_cast<std::uintptr_t>(42));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

}  // namespace kova::platform
