// ShellExecuteExW "runas": the world's consent policy in place of the elevation prompt; "open"
// of a folder (Explorer) or a web address (the default browser): recorded only; "open" of an
// executable whose manifest requires administrators: the consent policy, then an elevated child.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "world/log_append.h"
#include "system/pe_file.h"
#include "processes/process_internal.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

std::string logField(LPCWSTR text) { return text ? narrow(std::u16string(text)) : std::string(); }

bool isWebAddress(const std::u16string& file) {
    return file.rfind(u"https://", 0) == 0 || file.rfind(u"http://", 0) == 0;
}

bool isFolder(LPCWSTR file) {
    const DWORD attributes = GetFileAttributesW(file);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

BOOL shellOpen(SHELLEXECUTEINFOW* info);

constexpr std::uint32_t kRtManifest = 24;

// An executable whose manifest asks for requireAdministrator: Windows raises the elevation
// prompt before it starts.
bool asksForAdministrator(LPCWSTR file) {
    detail::PeFile image;
    if (!image.open(file)) return false;
    for (const pe::Resource& resource : image.resources().list(kRtManifest)) {
        const std::vector<std::uint8_t> bytes = image.resources().data(resource, 1u << 20);
        const std::string text(bytes.begin(), bytes.end());
        if (text.find("level=\"requireAdministrator\"") != std::string::npos ||
            text.find("level='requireAdministrator'") != std::string::npos)
            return true;
    }
    return false;
}

// The prompt's answer, accepted: the child runs elevated, in the folder asked for, with the
// show command in KOVA_SIM_SHOW for it to see.
BOOL startElevated(SHELLEXECUTEINFOW* info);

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
    detail::appendWorldLogLine("shell.log", logField(info->lpVerb) + "\t" + logField(info->lpFile) + "\t" +
                                                logField(info->lpParameters) + "\t" + logField(info->lpDirectory) + "\t" +
                                                std::to_string(info->nShow) + "\t" + mask + "\n");
    info->hProcess = nullptr;
    if (info->lpVerb && std::u16string(info->lpVerb) == u"open") {
        if (!isWebAddress(info->lpFile) && asksForAdministrator(info->lpFile)) {
            const std::string answer = worldPolicy("elevation-consent");
            // A prompt nobody answers.
            if (answer == "hang") Sleep(INFINITE);
            if (answer != "accept") return refuse(ERROR_CANCELLED);
            return startElevated(info);
        }
        return shellOpen(info);
    }
    if (!info->lpVerb || std::u16string(info->lpVerb) != u"runas") return refuse(ERROR_NO_ASSOCIATION);
    const std::string answer = worldPolicy("elevation-consent");
    // A prompt nobody answers, and a launch that fails after the prompt with the error given.
    if (answer == "hang") Sleep(INFINITE);
    if (answer.rfind("error=", 0) == 0) {
        const unsigned long code = std::strtoul(answer.c_str() + 6, nullptr, 10);
        return refuse(code == 0 ? ERROR_CANCELLED : static_cast<DWORD>(code));
    }
    if (!consentGiven()) return refuse(ERROR_CANCELLED);
    // Accepted, the target runs elevated in the caller's session.
    return startElevated(info);
}

namespace {

BOOL startElevated(SHELLEXECUTEINFOW* info) {
    std::u16string commandLine = u"\"" + std::u16string(info->lpFile) + u"\"";
    if (info->lpParameters && info->lpParameters[0]) commandLine += u" " + std::u16string(info->lpParameters);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!detail::createElevatedProcess(info->lpFile, commandLine.data(), CREATE_NO_WINDOW, info->lpDirectory,
                                       &startup, &process, {"KOVA_SIM_SHOW=" + std::to_string(info->nShow)})) {
        const DWORD error = GetLastError();
        return refuse(error == ERROR_INVALID_PARAMETER || error == ERROR_DIRECTORY || error == ERROR_PATH_NOT_FOUND
                          ? error
                          : ERROR_FILE_NOT_FOUND);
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
