#include "updater/recovery/copy_release.h"

#include "kova/platform/files/file_system.h"
#include "kova/platform/registry/registry.h"
#include "updater/log/updater_log.h"
#include "updater/recovery/file_tree.h"
#include "updater/recovery/helper_copies.h"
#include "updater/recovery/recovery_names.h"
#include "updater/recovery/run_once_values.h"
#include "updater/recovery/task_service.h"
#include "updater/trust/install_paths.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// What this process did with the copy it runs from.
bool gRecoveryCopyReleased = false;
bool gRelocationQueued = false;
// A retired recovery copy: its folder, where its program went, and whether an arming since put
// a fresh copy in that folder.
std::u16string gRetiredFolder;
std::u16string gParkedProgram;
bool gArmedAgain = false;

unsigned long code(p::DWORD value) { return static_cast<unsigned long>(value); }

std::u16string runningFolder() { return parentDirectory(runningProgramPath()); }

std::u16string lastComponent(std::u16string_view path) {
    const std::size_t at = path.find_last_of(u"\\/");
    return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

bool startsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool isRecoveryFolderName(std::u16string_view name) {
    return name.size() > 22 && startsWithIgnoringCase(name, kRecoveryFolderPrefix);
}

void queueAtRestart(const std::u16string& path) {
    if (!p::MoveFileExW(path.c_str(), nullptr, p::MOVEFILE_DELAY_UNTIL_REBOOT))
        logLine(u"cleanup-only path could not be queued for reboot deletion \"%s\" (0x%08lX)", path.c_str(),
                code(p::GetLastError()));
}

// The program, then its folder: the order a restart deletes them in.
void queueCopy(const std::u16string& program, const std::u16string& folder) {
    queueAtRestart(program);
    queueAtRestart(folder);
}

// The running copy leaves the recovery folder, whose name the next arming takes again: a
// deletion queued under the program's name there would remove the next copy at the restart.
// The folder alone may be queued, as a restart never deletes a folder that still holds a copy.
// Every name is queued before the copy lands in it, so that no kill leaves it unqueued. True
// when moved.
bool retireRecoveryCopy(const std::u16string& folder) {
    const std::u16string running = runningProgramPath();
    queueAtRestart(folder);
    std::u16string staging;
    const std::u16string parked = [&] {
        // A staging folder beside the recovery folder, which stands beside the installation.
        if (!createStagingFolder(folder, staging)) return std::u16string();
        const std::u16string target = staging + u"\\" + kCopyProgramName;
        // A placeholder under the copy's new name, queued, then replaced by the copy.
        p::HANDLE placeholder = p::CreateFileW(target.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_NEW,
                                               p::FILE_ATTRIBUTE_NORMAL, nullptr);
        if (placeholder != p::INVALID_HANDLE_VALUE) {
            p::CloseHandle(placeholder);
            queueCopy(target, staging);
            if (p::MoveFileExW(running.c_str(), target.c_str(), p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH))
                return target;
            p::DeleteFileW(target.c_str());
        }
        p::RemoveDirectoryW(staging.c_str());
        return std::u16string();
    }();
    if (parked.empty()) {
        logLine(u"recovery authority \"%s\" was cleared, but its running copy could not be moved aside; the next update "
                u"sweeps it",
                folder.c_str());
        return false;
    }
    gRetiredFolder = folder;
    gParkedProgram = parked;
    gRelocationQueued = true;
    deleteTree(folder);
    logLine(u"recovery authority \"%s\" was cleared; its running copy goes at the next restart from \"%s\"", folder.c_str(),
            staging.c_str());
    return true;
}

bool hasTask(const std::u16string& name) {
    if (name.empty()) return false;
    ComInitialization com;
    if (!com.usable()) return true;  // cannot tell: counts as armed
    p::ComPtr<p::ITaskService> service;
    p::ComPtr<p::ITaskFolder> root;
    p::HRESULT hr = 0;
    if (!openTaskSchedulerRoot(service, root, hr)) return true;
    p::ComPtr<p::IRegisteredTask> task;
    hr = root->GetTask(name.c_str(), task.put());
    return hr >= 0 || (hr != p::HRESULT_FILE_NOT_FOUND && hr != p::HRESULT_PATH_NOT_FOUND);
}

bool hasRunOnceValue(unsigned kind, std::u16string_view installDir) {
    p::HKEY key = nullptr;
    const p::LSTATUS opened = p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kRunOnceKey, 0, p::KEY_QUERY_VALUE | p::KEY_WOW64_64KEY, &key);
    if (opened == p::ERROR_FILE_NOT_FOUND) return false;
    if (opened != 0) return true;
    bool found = false;
    for (p::DWORD index = 0; !found; ++index) {
        char16_t name[257] = {};
        char16_t data[1025] = {};
        p::DWORD nameUnits = 257, bytes = 2048, type = 0;
        const p::LSTATUS status =
            p::RegEnumValueW(key, index, name, &nameUnits, nullptr, &type, reinterpret_cast<p::BYTE*>(data), &bytes);
        if (status == p::ERROR_NO_MORE_ITEMS) break;
        if (status != 0 || type != p::REG_SZ) continue;
        const RunOnceValue value = readRunOnceValue(name, std::u16string_view(data, bytes / sizeof(char16_t)), installDir);
        found = value.kind == kind && value.belongs;
    }
    p::RegCloseKey(key);
    return found;
}

}  // namespace

void releaseRunningCopies(std::u16string_view installDir, unsigned mask) {
    const std::u16string folder = runningFolder();
    const std::u16string name = lastComponent(folder);
    if (folder.empty() || !equalsIgnoringCase(parentDirectory(folder), parentDirectory(trimTrailingSeparators(installDir))))
        return;
    if (!isRecoveryFolderName(name)) {
        if (name.size() >= 14 && startsWithIgnoringCase(name, u".kova-update-") && !gRelocationQueued) {
            queueCopy(runningProgramPath(), folder);
            gRelocationQueued = true;
        }
        return;
    }
    for (int index = 0; index < 4; ++index) {
        if ((mask & (1u << index)) != 0 && equalsIgnoringCase(name, recoveryCopyFolderName(index, installDir)))
            gRecoveryCopyReleased = true;
    }
    // Retired now, not at the exit: a kill in between would leave it with nothing armed.
    if (gRecoveryCopyReleased && retireRecoveryCopy(folder)) gRecoveryCopyReleased = false;
}

std::u16string runningProgramPath() { return gParkedProgram.empty() ? currentExecutablePath() : gParkedProgram; }

bool retiredFrom(std::u16string_view folder) {
    return !gRetiredFolder.empty() && equalsIgnoringCase(trimTrailingSeparators(folder), gRetiredFolder);
}

void keepRunningCopy(std::u16string_view folder) {
    if (equalsIgnoringCase(trimTrailingSeparators(folder), runningFolder())) gRecoveryCopyReleased = false;
    if (retiredFrom(folder)) gArmedAgain = true;
}

void releaseRelocationDirAtExit(std::u16string_view relocationDir) {
    const std::u16string folder = trimTrailingSeparators(relocationDir);
    if (isRecoveryFolderName(lastComponent(folder))) {
        if (retiredFrom(folder)) {
            if (gArmedAgain) logLine(u"recovery authority \"%s\" stays armed for its task", folder.c_str());
        } else if (gRecoveryCopyReleased) {
            retireRecoveryCopy(folder);
        } else {
            logLine(u"recovery authority \"%s\" stays armed for its task", folder.c_str());
        }
        return;
    }
    if (!gRelocationQueued) queueCopy(runningProgramPath(), folder);
    gRelocationQueued = true;
}

bool isRecoveryArmed(unsigned kind, std::u16string_view installDir) {
    return hasTask(recoveryTaskName(kind, installDir)) || hasRunOnceValue(kind, installDir);
}

}  // namespace kova::updater
