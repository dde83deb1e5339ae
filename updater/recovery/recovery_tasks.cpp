/*
 * Arms and clears the routes by which an interrupted update is resumed: a SYSTEM scheduled task
 * and, as a fallback, two RunOnce values. Arming stages a protected copy, registers the task,
 * writes the values, flushes both to disk and only then withdraws the deletions queued for the
 * copy. Clearing goes through tasks, running copies and RunOnce values in that order, using the
 * same names from the kind and installation. Folders named by a task or value are deleted only
 * when they lie beside the installation under the expected prefix.
 */
#include "updater/recovery/recovery_tasks.h"

#include <algorithm>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/system/version_info.h"
#include "updater/frame/test_hooks.h"
#include "updater/recovery/copy_release.h"
#include "updater/recovery/file_tree.h"
#include "updater/recovery/helper_copies.h"
#include "updater/trust/install_paths.h"
#include "updater/state/journal_values.h"
#include "updater/recovery/recovery_names.h"
#include "updater/recovery/run_once_values.h"
#include "updater/recovery/task_service.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;
using p::ComPtr;

namespace {

// Limits for reading RunOnce values; an entry that exceeds them is skipped by the enumeration.
constexpr p::DWORD kRunOnceNameUnits = 256;
constexpr p::DWORD kRunOnceDataBytes = 2048;

unsigned long code(long value) { return static_cast<unsigned long>(value); }

std::u16string quoted(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

bool startsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::u16string lastComponent(std::u16string_view path) {
    const std::size_t at = path.find_last_of(u"\\/");
    return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

std::u16string runningFolder() { return parentDirectory(runningProgramPath()); }

bool isRunningFolder(std::u16string_view folder) {
    // An unknown program path gives an empty folder, which matches nothing.
    const std::u16string running = runningFolder();
    return !running.empty() && equalsIgnoringCase(trimTrailingSeparators(folder), running);
}

// Deletes a copy folder now, or at the next restart when something still holds it.
void removeCopyFolder(const std::u16string& folder) {
    // deleteTree reports no result, so the path is checked again and whatever is left is queued.
    deleteTree(folder);
    if (pathExists(folder)) queueDeleteAtReboot(folder);
}

// Only a ".kova-update-" folder beside the installation is ever deleted as a copy folder: a value
// or task naming any other folder loses only itself.
bool isCopyFolderBeside(std::u16string_view folder, std::u16string_view installDir) {
    // Both paths are normalized first, so slashes, dots or a trailing separator cannot make equal
    // folders differ. A path that cannot be normalized is empty and fails the test. The prefix has
    // 13 units, so the minimum of 14 asks for at least one more after it.
    const std::u16string copy = normalizeDrivePath(folder);
    const std::u16string install = normalizeDrivePath(installDir);
    const std::u16string name = lastComponent(copy);
    return !copy.empty() && !install.empty() && equalsIgnoringCase(parentDirectory(copy), parentDirectory(install)) &&
           name.size() >= 14 && startsWithIgnoringCase(name, u".kova-update-");
}

// Fills a new task definition step by step; the first failing call gives false, and
// registerRecoveryTask then drops the definition without registering it.
bool fillDefinition(p::ITaskDefinition* definition, std::u16string_view program, std::u16string_view arguments,
                    std::u16string_view workingDirectory) {
    ComPtr<p::IRegistrationInfo> info;
    ComPtr<p::IPrincipal> principal;
    ComPtr<p::ITaskSettings> settings;
    if (definition->get_RegistrationInfo(info.put()) < 0 || info->put_Author(kRecoveryTaskAuthor) < 0 ||
        info->put_Description(kRecoveryTaskDescription) < 0)
        return false;
    // The service account logon needs no password and no signed-in user, so the task can run at
    // boot.
    if (definition->get_Principal(principal.put()) < 0 || principal->put_UserId(u"SYSTEM") < 0 ||
        principal->put_LogonType(p::TASK_LOGON_SERVICE_ACCOUNT) < 0 || principal->put_RunLevel(p::TASK_RUNLEVEL_HIGHEST) < 0)
        return false;
    // Boot and logon can both fire the task, so a second start is ignored while the first still
    // runs. Battery power neither prevents nor stops it. A run is limited to 15 minutes, and a
    // failed one is retried up to 3 times at one-minute intervals.
    if (definition->get_Settings(settings.put()) < 0 || settings->put_MultipleInstances(p::TASK_INSTANCES_IGNORE_NEW) < 0 ||
        settings->put_StartWhenAvailable(p::VARIANT_TRUE) < 0 || settings->put_Hidden(p::VARIANT_TRUE) < 0 ||
        settings->put_Enabled(p::VARIANT_TRUE) < 0 || settings->put_DisallowStartIfOnBatteries(p::VARIANT_FALSE) < 0 ||
        settings->put_StopIfGoingOnBatteries(p::VARIANT_FALSE) < 0 || settings->put_ExecutionTimeLimit(u"PT15M") < 0 ||
        settings->put_RestartInterval(u"PT1M") < 0 || settings->put_RestartCount(3) < 0)
        return false;
    ComPtr<p::ITriggerCollection> triggers;
    if (definition->get_Triggers(triggers.put()) < 0) return false;
    // The boot trigger, then the logon trigger of any user, each 30 s after its event.
    for (const auto type : {p::TASK_TRIGGER_BOOT, p::TASK_TRIGGER_LOGON}) {
        ComPtr<p::ITrigger> trigger;
        const bool boot = type == p::TASK_TRIGGER_BOOT;
        if (triggers->Create(type, trigger.put()) < 0 || trigger->put_Id(boot ? kBootTriggerId : kLogonTriggerId) < 0 ||
            trigger->put_Enabled(p::VARIANT_TRUE) < 0)
            return false;
        if (boot) {
            ComPtr<p::IBootTrigger> typed;
            if (trigger->QueryInterface(p::IID_IBootTrigger, typed.putVoid()) < 0 || typed->put_Delay(u"PT30S") < 0) return false;
        } else {
            ComPtr<p::ILogonTrigger> typed;
            if (trigger->QueryInterface(p::IID_ILogonTrigger, typed.putVoid()) < 0 || typed->put_Delay(u"PT30S") < 0) return false;
        }
    }
    ComPtr<p::IActionCollection> actions;
    ComPtr<p::IAction> action;
    ComPtr<p::IExecAction> exec;
    // The setters need null-terminated text, which a string view does not promise.
    const std::u16string path(program), args(arguments), folder(workingDirectory);
    return definition->get_Actions(actions.put()) >= 0 && actions->Create(p::TASK_ACTION_EXEC, action.put()) >= 0 &&
           action->QueryInterface(p::IID_IExecAction, exec.putVoid()) >= 0 && exec->put_Path(path.c_str()) >= 0 &&
           exec->put_Arguments(args.c_str()) >= 0 && exec->put_WorkingDirectory(folder.c_str()) >= 0;
}

// Takes over the string and frees it. Null gives empty text, and SysFreeString accepts null.
std::u16string takeText(p::BSTR text) {
    std::u16string out = text ? std::u16string(text) : std::u16string();
    p::SysFreeString(text);
    return out;
}

// The copy folder a registered task runs from, when it is one of ours beside this installation.
std::u16string recoveryTaskFolder(p::IRegisteredTask* task, std::u16string_view installDir) {
    // Reads the task back and returns its folder only if it has the shape registerRecoveryTask
    // gives it. An empty result means the task may still be deleted, but no folder along with it.
    ComPtr<p::ITaskDefinition> definition;
    ComPtr<p::IActionCollection> actions;
    ComPtr<p::IAction> action;
    ComPtr<p::IExecAction> exec;
    p::LONG count = 0;
    p::TASK_ACTION_TYPE type{};
    // fillDefinition writes exactly one action, so any other count is not accepted. The collection
    // counts from 1, hence item 1.
    if (task->get_Definition(definition.put()) < 0 || definition->get_Actions(actions.put()) < 0 ||
        actions->get_Count(&count) < 0 || count != 1 || actions->get_Item(1, action.put()) < 0 || action->get_Type(&type) < 0 ||
        type != p::TASK_ACTION_EXEC || action->QueryInterface(p::IID_IExecAction, exec.putVoid()) < 0)
        return {};
    p::BSTR folderText = nullptr, pathText = nullptr;
    // When only the second call fails, the first string is already owned here and must be freed.
    if (exec->get_WorkingDirectory(&folderText) < 0 || exec->get_Path(&pathText) < 0) {
        p::SysFreeString(folderText);
        return {};
    }
    const std::u16string install = normalizeDrivePath(installDir);
    const std::u16string folder = normalizeDrivePath(takeText(folderText));
    const std::u16string path = normalizeDrivePath(takeText(pathText));
    const std::u16string running = normalizeDrivePath(runningFolder());
    if (install.empty() || folder.empty() || path.empty()) return {};
    const std::u16string name = lastComponent(folder);
    // The folder must be a sibling of the installation, must not be the one this process runs
    // from, must carry the prefix, and must hold the program the task starts.
    if (!equalsIgnoringCase(parentDirectory(folder), parentDirectory(install)) || equalsIgnoringCase(folder, running) ||
        name.size() < 14 || !startsWithIgnoringCase(name, u".kova-update-") ||
        !equalsIgnoringCase(path, folder + u"\\" + kCopyProgramName))
        return {};
    return folder;
}

void deleteRecoveryTasks(std::u16string_view installDir, unsigned mask) {
    // Declared before the interface pointers, so that they are released before it is destroyed.
    ComInitialization com;
    if (!com.usable()) {
        logLine(u"could not initialize COM to clear SYSTEM recovery tasks (0x%08lX)", code(com.hr));
        return;
    }
    ComPtr<p::ITaskService> service;
    ComPtr<p::ITaskFolder> root;
    p::HRESULT hr = 0;
    if (!openTaskSchedulerRoot(service, root, hr)) {
        logLine(u"could not open Task Scheduler to clear recovery tasks (0x%08lX)", code(hr));
        return;
    }
    for (const unsigned kind : {kRecoveryUpdate, kRecoveryInstallerDriver, kRecoveryMarkerRelease, kRecoveryDriverVerify}) {
        // The mask may name several kinds. The activation value's bit has no task and is not in
        // this list.
        if ((mask & kind) == 0) continue;
        const std::u16string name = recoveryTaskName(kind, installDir);
        if (name.empty()) continue;
        std::u16string folder;
        {
            ComPtr<p::IRegisteredTask> task;
            // The folder has to be read before the task is deleted, since the definition is gone
            // afterwards.
            if (root->GetTask(name.c_str(), task.put()) >= 0) folder = recoveryTaskFolder(task.get(), installDir);
        }
        hr = root->DeleteTask(name.c_str(), 0);
        // A task that does not exist is the usual case when nothing was armed, so it is passed
        // over without a log line.
        if (hr == p::HRESULT_FILE_NOT_FOUND || hr == p::HRESULT_PATH_NOT_FOUND) continue;
        if (hr < 0) {
            logLine(u"could not delete SYSTEM recovery task \"%s\" (0x%08lX)", name.c_str(), code(hr));
            continue;
        }
        logLine(u"cleared SYSTEM recovery task \"%s\"", name.c_str());
        // The folder goes only after its task was deleted; after a failed deletion the task would
        // otherwise point to a missing program.
        if (!folder.empty() && !isRunningFolder(folder)) removeCopyFolder(folder);
    }
}

void deleteRunOnceValues(std::u16string_view installDir, unsigned mask) {
    p::HKEY key = nullptr;
    // The 64-bit view is named explicitly here and in writeRunOnceRoute, so both reach the same
    // key whatever the bitness of the process.
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kRunOnceKey, 0, p::KEY_QUERY_VALUE | p::KEY_SET_VALUE | p::KEY_WOW64_64KEY,
                         &key) != 0)
        return;
    struct Collected {
        std::u16string name, folder;
    };
    // Matches are gathered first and deleted after the loop, because deleting during an
    // enumeration by index would shift later values and skip some.
    std::vector<Collected> collected;
    const std::u16string install = trimTrailingSeparators(installDir);
    for (p::DWORD index = 0;; ++index) {
        char16_t name[kRunOnceNameUnits + 1] = {};
        // The array has 2048 / 2 + 1 = 1025 units, but only 2048 bytes are offered to the call, so
        // the last unit stays zero.
        char16_t data[kRunOnceDataBytes / sizeof(char16_t) + 1] = {};
        p::DWORD nameUnits = kRunOnceNameUnits + 1, bytes = kRunOnceDataBytes, type = 0;
        const p::LSTATUS status =
            p::RegEnumValueW(key, index, name, &nameUnits, nullptr, &type, reinterpret_cast<p::BYTE*>(data), &bytes);
        if (status == p::ERROR_NO_MORE_ITEMS) break;
        if (status != 0) continue;  // too long for ours: not one of ours
        if (type != p::REG_SZ) continue;
        const RunOnceValue value = readRunOnceValue(name, std::u16string_view(data, bytes / sizeof(char16_t)), install);
        // A value is taken only when its kind is known, the mask asks for that kind, and it
        // belongs to this installation.
        if (value.kind == 0 || (mask & value.kind) == 0 || !value.belongs) continue;
        const std::u16string folder = value.copyFolder;
        collected.push_back({name, folder});
    }
    for (const Collected& value : collected) {
        p::RegDeleteValueW(key, value.name.c_str());
        // The folder comes from registry text, so it is tested before deletion. The value itself
        // is deleted whatever the outcome.
        if (!value.folder.empty() && !isRunningFolder(value.folder) && isCopyFolderBeside(value.folder, installDir))
            removeCopyFolder(value.folder);
    }
    p::RegCloseKey(key);
}

// The RunOnce values of an arming, all with the same command; a failure only warns.
void writeRunOnceRoute(const std::vector<std::u16string>& names, const std::u16string& data) {
    p::HKEY key = nullptr;
    const p::LSTATUS opened = p::RegCreateKeyExW(p::HKEY_LOCAL_MACHINE, kRunOnceKey, 0, nullptr, p::REG_OPTION_NON_VOLATILE,
                                                 p::KEY_SET_VALUE | p::KEY_WOW64_64KEY, nullptr, &key, nullptr);
    // The task is already registered at this point, so the missing fallback is logged and the
    // arming goes on.
    if (opened != 0) {
        logLine(u"WARNING: SYSTEM recovery task is armed, but its RunOnce fallback could not be opened (0x%08lX)", code(opened));
        return;
    }
    for (const std::u16string& name : names) {
        // The length is in bytes and includes the terminator: 100 units of text are stored as (100
        // + 1) * 2 = 202 bytes.
        const p::LSTATUS written = p::RegSetValueExW(key, name.c_str(), 0, p::REG_SZ, reinterpret_cast<const p::BYTE*>(data.c_str()),
                                                     static_cast<p::DWORD>((data.size() + 1) * sizeof(char16_t)));
        // A failure with one name does not keep the other from being tried.
        if (written != 0)
            logLine(u"WARNING: SYSTEM recovery task is armed, but its RunOnce fallback could not be written (0x%08lX)",
                    code(written));
    }
    p::RegCloseKey(key);
}

}  // namespace

std::u16string normalizeDrivePath(std::u16string_view path) {
    // Only a full path with a drive letter passes. "C:folder" and relative paths depend on the
    // current directory, and network paths have no drive, so they give an empty result that
    // callers treat as no match. "C:/Apps/x/../KOVA/" becomes "C:\Apps\KOVA".
    if (path.size() < 3 || !((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) ||
        path[1] != u':' || (path[2] != u'\\' && path[2] != u'/'))
        return {};
    const std::u16string text(path);
    char16_t buffer[p::MAX_PATH] = {};
    const p::DWORD length = p::GetFullPathNameW(text.c_str(), p::MAX_PATH, buffer, nullptr);
    // When the buffer is too small the call returns the size it needs, so a length of MAX_PATH or
    // more means that nothing usable was written.
    if (length == 0 || length >= p::MAX_PATH) return {};
    std::u16string full(buffer, length);
    for (char16_t& c : full) {
        if (c == u'/') c = u'\\';
    }
    return trimTrailingSeparators(full);
}

// Pushes an arming to disk in two steps: RegFlushKey for the registry, then a flush of the whole
// system volume, which also covers the files in which Task Scheduler keeps its tasks. Both must
// succeed, because a route lost with the power would not bring the recovery back.
bool flushRecoveryRegistration() {
    p::HKEY software = nullptr;
    p::LSTATUS status = p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, p::KEY_QUERY_VALUE | p::KEY_WOW64_64KEY, &software);
    if (status == 0) {
        status = p::RegFlushKey(software);
        p::RegCloseKey(software);
    }
    if (status != 0) {
        logLine(u"recovery registration could not be flushed to the registry (0x%08lX)", code(status));
        return false;
    }
    char16_t windows[p::MAX_PATH] = {};
    const p::UINT units = p::GetSystemWindowsDirectoryW(windows, p::MAX_PATH);
    // The volume name needs a drive letter: "C:\Windows" gives "\\.\C:".
    if (units < 2 || units >= p::MAX_PATH || windows[1] != u':') {
        logLine(u"recovery registration: system volume is unknown");
        return false;
    }
    const std::u16string volume = std::u16string(u"\\\\.\\") + windows[0] + u":";
    // Flushing a volume needs a handle opened for writing, which Windows grants only to elevated
    // processes. The share flags are needed because the volume is in use.
    p::HANDLE handle = p::CreateFileW(volume.c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE, nullptr,
                                      p::OPEN_EXISTING, 0, nullptr);
    bool flushed = handle != p::INVALID_HANDLE_VALUE && p::FlushFileBuffers(handle);
    // Read before CloseHandle, which could change it.
    const p::DWORD error = p::GetLastError();
    if (handle != p::INVALID_HANDLE_VALUE) p::CloseHandle(handle);
    if (!flushed) {
        logLine(u"recovery registration could not be flushed to %s (%lu)", volume.c_str(), code(static_cast<long>(error)));
        return false;
    }
    return true;
}

bool registerRecoveryTask(unsigned kind, std::u16string_view installDir, std::u16string_view program,
                          std::u16string_view arguments, std::u16string_view workingDirectory) {
    const std::u16string name = recoveryTaskName(kind, installDir);
    // An unknown kind or a folder without a hash gives an empty name, so nothing is registered
    // under a name that clearing could not find again.
    if (name.empty() || program.empty() || arguments.empty() || workingDirectory.empty()) return false;
    ComInitialization com;
    if (!com.usable()) {
        logLine(u"Task Scheduler COM initialization failed (0x%08lX)", code(com.hr));
        return false;
    }
    ComPtr<p::ITaskService> service;
    ComPtr<p::ITaskFolder> root;
    p::HRESULT hr = 0;
    if (!openTaskSchedulerRoot(service, root, hr)) {
        logLine(u"Task Scheduler root unavailable (0x%08lX)", code(hr));
        return false;
    }
    ComPtr<p::ITaskDefinition> definition;
    if (service->NewTask(0, definition.put()) < 0 || !fillDefinition(definition.get(), program, arguments, workingDirectory))
        return false;
    ComPtr<p::IRegisteredTask> task;
    // Stands for the password, which a service account does not have.
    p::VARIANT empty;
    p::VariantInit(&empty);
    // With create-or-update, arming the same kind again replaces the earlier task instead of
    // failing on its name.
    hr = root->RegisterTaskDefinition(name.c_str(), definition.get(), p::TASK_CREATE_OR_UPDATE, p::variantText(u"SYSTEM"),
                                      empty, p::TASK_LOGON_SERVICE_ACCOUNT, p::variantText(kRecoveryTaskSddl), task.put());
    if (hr < 0) {
        logLine(u"Task Scheduler registration failed for \"%s\" (0x%08lX)", name.c_str(), code(hr));
        return false;
    }
    logLine(u"registered protected SYSTEM recovery task \"%s\"", name.c_str());
    return true;
}

bool armRecoveryTask(unsigned kind, std::u16string_view installDir, std::u16string_view arguments,
                     std::u16string_view relocationOption, std::u16string_view runOnceBase) {
    // The usual source is the running helper itself; armRecoveryTaskFrom lets a caller name
    // another file.
    return armRecoveryTaskFrom(runningProgramPath(), kind, installDir, arguments, relocationOption, runOnceBase);
}

bool armRecoveryTaskFrom(std::u16string_view source, unsigned kind, std::u16string_view installDir,
                         std::u16string_view arguments, std::u16string_view relocationOption, std::u16string_view runOnceBase) {
    std::u16string folder;
    PinnedExecutable pin;
    // From here on the copy is in place but, if its folder is new, still queued for deletion, so
    // each early return below leaves nothing permanent in a new folder.
    if (!stageRecoveryCopy(kind, source, installDir, folder, pin)) return false;
    crashPoint("recovery-copy-verified");
    keepRunningCopy(folder);
    // The parts are joined as they come, so the option must bring its own spaces. For an update
    // this gives recover "C:\Apps\KOVA" --relocated --relocation-dir
    // "C:\Apps\.kova-update-recovery-ota-<hash>".
    const std::u16string fullArguments = std::u16string(arguments) + std::u16string(relocationOption) + quoted(folder);
    if (!registerRecoveryTask(kind, installDir, pin.path, fullArguments, folder)) {
        // The pin is released before the folder is deleted. The folder this process runs from
        // stays, since its program is in use.
        pin.release();
        if (!isRunningFolder(folder)) removeCopyFolder(folder);
        return false;
    }
    const std::u16string ownName = recoveryRunOnceName(kind, installDir);
    // Takes the space and hash from the kind's own name and puts them after the caller's base, so
    // a different base still ends in the same hash.
    const std::u16string name = ownName.empty() ? std::u16string() : std::u16string(runOnceBase) + ownName.substr(ownName.rfind(u' '));
    if (!name.empty()) {
        // The shell deletes a value once the run it started ends, however it ended: the run of
        // one name, killed before it could re-arm, leaves the other for the next logon.
        const std::vector<std::u16string> names{name, recoveryRunOnceNextName(runOnceBase, name)};
        writeRunOnceRoute(names, quoted(pin.path) + u" " + fullArguments);
    }
    // Kept for the withdrawal below, which runs after the pin has been released.
    const std::u16string copy = pin.path;
    pin.release();
    // The queued deletions are withdrawn only after this succeeds. Withdrawn earlier, they could
    // leave a copy behind with no route leading to it.
    if (!flushRecoveryRegistration()) return false;
    // Armed: the copy stays for its route, whatever was queued for it as it was made.
    for (const std::u16string& path : {copy, folder}) {
        // Both must be withdrawn. A deletion still queued for the program would remove it at the
        // restart that the task is waiting for, so the arming counts as failed.
        if (!p::WithdrawPendingDeletionW(path.c_str())) {
            logLine(u"a queued deletion of the armed recovery copy \"%s\" could not be withdrawn (0x%08lX)", path.c_str(),
                    code(static_cast<long>(p::GetLastError())));
            return false;
        }
    }
    return true;
}

bool armUpdateRecovery(std::u16string_view installDir) {
    // A helper whose own file is gone could only stage a copy of nothing.
    const std::u16string running = runningProgramPath();
    if (running.empty() || !pathExists(running)) return false;
    return armRecoveryTask(kRecoveryUpdate, installDir, u"recover " + quoted(installDir), u" --relocated --relocation-dir ",
                           recoveryRunOnceBaseName(kRecoveryUpdate));
}

bool armInstallerDriverRecovery(std::u16string_view installDir) {
    return armRecoveryTask(kRecoveryInstallerDriver, installDir, u"recover-installer " + quoted(installDir),
                           u" --installer-relocated --relocation-dir ", recoveryRunOnceBaseName(kRecoveryInstallerDriver));
}

bool armInstallerMarkerRelease(std::u16string_view installDir) {
    return armRecoveryTask(kRecoveryMarkerRelease, installDir, u"resume " + quoted(installDir), u" --cleanup-relocation ",
                           recoveryRunOnceBaseName(kRecoveryMarkerRelease));
}

bool armInstallerDriverVerify(std::u16string_view installDir, std::u16string_view infVersion, std::u16string_view infDate) {
    // quoted() adds quotation marks but escapes nothing, so only text in the expected version and
    // date forms may enter the command line. Anything else is refused before a copy is staged.
    if (!isDottedVersion(infVersion) || !isDriverVerDate(infDate)) return false;
    return armRecoveryTask(kRecoveryDriverVerify, installDir,
                           u"verify-driver-resume " + quoted(installDir) + u" " + quoted(infVersion) + u" " + quoted(infDate),
                           u" --cleanup-relocation ", recoveryRunOnceBaseName(kRecoveryDriverVerify));
}

// The mask may join several kinds. The activation value's bit reaches the RunOnce step but passes
// the task step without effect.
void clearRecoveryTasks(std::u16string_view installDir, unsigned mask) {
    // The tasks first: a kill after them leaves the RunOnce values, which still run the copy at
    // the next sign-in, or, once it is retired, name nothing and are dropped by the shell.
    deleteRecoveryTasks(installDir, mask);
    crashPoint("recovery-tasks-cleared");
    releaseRunningCopies(installDir, mask);
    crashPoint("recovery-copy-released");
    deleteRunOnceValues(installDir, mask);
    crashPoint("recovery-cleared");
}

void cleanupRelocationDir(std::u16string_view relocationDir) {
    const std::u16string folder = trimTrailingSeparators(relocationDir);
    // The folder comes from the caller, so it is released only if this process runs from it or was
    // retired from it; any other path is ignored without a message.
    if (folder.empty() || (!isRunningFolder(folder) && !retiredFrom(folder))) return;
    releaseRelocationDirAtExit(folder);
}

// Queues a whole tree, contents first, because the deletions run in the order they were queued and
// a folder can only be removed once empty. For "a" holding "b.txt" the order is "a\b.txt", then
// "a".
void queueDeleteAtReboot(std::u16string_view path) {
    const std::u16string text(path);
    const p::DWORD attributes = p::GetFileAttributesW(text.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // A read-only file would resist the deletion at restart, so the attribute is cleared now.
        p::SetFileAttributesW(text.c_str(), p::FILE_ATTRIBUTE_NORMAL);
    } else if ((attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        std::vector<std::u16string> names;
        if (listDirectoryNames(text, names)) {
            for (const std::u16string& name : names) queueDeleteAtReboot(text + u"\\" + name);
        }
    }
    // A failure is logged for this path only; the remaining entries are still queued.
    if (!p::MoveFileExW(text.c_str(), nullptr, p::MOVEFILE_DELAY_UNTIL_REBOOT))
        logLine(u"cleanup-only path could not be queued for reboot deletion \"%s\" (0x%08lX)", text.c_str(),
                code(static_cast<long>(p::GetLastError())));
}

}  // namespace kova::updater
