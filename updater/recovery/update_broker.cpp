/*
 * Registers and removes the on-demand SYSTEM task that runs the installed updater with
 * apply-broker, and prepares the KOVA\Updates folder under the common application data.
 * Registration checks that folder first, moves an unacceptable one out of the way and tries once
 * more, then builds the task definition and hands it to the Task Scheduler. Folders are judged
 * through open handles, not by path text alone, so a link in the path is noticed. The task name
 * comes from a hash of the installation folder, which is how removal finds the same task again.
 */
#include "updater/recovery/update_broker.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "common/install_dir_hash.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/files/nt_files.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/text.h"
#include "updater/recovery/file_tree.h"
#include "updater/trust/install_paths.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/recovery/task_service.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;
using p::ComPtr;

namespace {

// Room for the longest Windows path, 32767 units, and its NUL.
constexpr p::DWORD kFinalPathUnits = 32768;
// Backup semantics are required to open a folder at all; the reparse flag opens a link itself
// instead of its target, without which isPlainFolder could not see the link.
constexpr p::DWORD kLinkFlags = p::FILE_FLAG_BACKUP_SEMANTICS | p::FILE_FLAG_OPEN_REPARSE_POINT;
constexpr p::DWORD kShareAll = p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE;

// Gives %08lX the unsigned type it expects; a negative HRESULT such as -2147024891 prints as
// 0x80070005.
unsigned long brokerCode(long value) { return static_cast<unsigned long>(value); }

std::u16string commonAppData() {
    char16_t path[p::MAX_PATH] = {};
    if (p::SHGetFolderPathW(nullptr, p::CSIDL_COMMON_APPDATA, nullptr, 0, path) < 0) return {};
    return path;
}

// A handle closed on scope exit.
struct Handle {
    p::HANDLE value;
    explicit Handle(p::HANDLE h) : value(h) {}
    ~Handle() {
        if (valid()) p::CloseHandle(value);
    }
    // CreateFileW reports failure as INVALID_HANDLE_VALUE and other calls as null, so both count
    // as no handle.
    bool valid() const { return value != p::INVALID_HANDLE_VALUE && value != nullptr; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

bool isPlainFolder(p::HANDLE handle) {
    p::FILE_ATTRIBUTE_TAG_INFO tag{};
    return p::GetFileInformationByHandleEx(handle, p::FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0 && (tag.FileAttributes & p::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The handle needs READ_CONTROL, or the owner cannot be read and the answer is false.
bool ownedByTrustedPrincipal(p::HANDLE handle) {
    p::PSID owner = nullptr;
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (p::GetSecurityInfo(handle, p::SE_FILE_OBJECT, p::OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                           &descriptor) != 0)
        return false;
    // owner points into descriptor, so it has to be judged before LocalFree.
    const bool trusted = owner != nullptr && privileged_input::isTrustedPrincipal(owner);
    p::LocalFree(descriptor);
    return trusted;
}

// The chain stops at the first failing call, and each getter must stay ahead of the calls on the
// pointer it fills. No trigger is added, so the task runs only when something starts it. A start
// during a run is ignored, batteries neither block nor stop it, and PT30M ends a run after 30
// minutes.
bool fillBrokerDefinition(p::ITaskDefinition* definition, const std::u16string& program, const std::u16string& arguments,
                          const std::u16string& folder) {
    ComPtr<p::IRegistrationInfo> info;
    ComPtr<p::IPrincipal> principal;
    ComPtr<p::ITaskSettings> settings;
    ComPtr<p::IActionCollection> actions;
    ComPtr<p::IAction> action;
    ComPtr<p::IExecAction> exec;
    return definition->get_RegistrationInfo(info.put()) >= 0 && info->put_Author(kBrokerTaskAuthor) >= 0 &&
           info->put_Description(kBrokerTaskDescription) >= 0 && definition->get_Principal(principal.put()) >= 0 &&
           principal->put_UserId(u"SYSTEM") >= 0 && principal->put_LogonType(p::TASK_LOGON_SERVICE_ACCOUNT) >= 0 &&
           principal->put_RunLevel(p::TASK_RUNLEVEL_HIGHEST) >= 0 && definition->get_Settings(settings.put()) >= 0 &&
           settings->put_MultipleInstances(p::TASK_INSTANCES_IGNORE_NEW) >= 0 && settings->put_Hidden(p::VARIANT_FALSE) >= 0 &&
           settings->put_Enabled(p::VARIANT_TRUE) >= 0 && settings->put_DisallowStartIfOnBatteries(p::VARIANT_FALSE) >= 0 &&
           settings->put_StopIfGoingOnBatteries(p::VARIANT_FALSE) >= 0 && settings->put_ExecutionTimeLimit(u"PT30M") >= 0 &&
           definition->get_Actions(actions.put()) >= 0 && actions->Create(p::TASK_ACTION_EXEC, action.put()) >= 0 &&
           action->QueryInterface(p::IID_IExecAction, exec.putVoid()) >= 0 && exec->put_Path(program.c_str()) >= 0 &&
           exec->put_Arguments(arguments.c_str()) >= 0 && exec->put_WorkingDirectory(folder.c_str()) >= 0;
}

}  // namespace

// A name per installation folder keeps two installations from overwriting each other's task. An
// empty result means no hash could be made, and both registration and removal then give up.
std::u16string brokerTaskName(std::u16string_view installDir) {
    const std::u16string hash = installDirTaskHash(installDir);
    return hash.empty() ? std::u16string() : u"KOVA Update Broker " + hash;
}

// Builds the path only; creating and checking the folder is left to ensureBrokerDropDir, which
// must keep to the same path.
std::u16string brokerDropDir() {
    const std::u16string data = commonAppData();
    return data.empty() ? std::u16string() : trimTrailingSeparators(data) + u"\\KOVA\\Updates";
}

// Compares where the handle really leads with the path that was asked for; a junction in any
// parent folder makes the two differ. Pass path without a trailing separator, since only the
// handle's side is trimmed.
bool finalPathEquals(p::HANDLE handle, std::u16string_view path) {
    std::vector<char16_t> buffer(kFinalPathUnits);
    const p::DWORD length = p::GetFinalPathNameByHandleW(handle, buffer.data(), kFinalPathUnits, 0);
    // On success length leaves out the NUL; for a short buffer it is the size needed, hence the >=
    // test.
    if (length == 0 || length >= kFinalPathUnits) return false;
    std::u16string text(buffer.data(), length);
    if (text.compare(0, 4, u"\\\\?\\") == 0) text.erase(0, 4);
    return equalsIgnoringCase(trimTrailingSeparators(text), path);
}

bool ensureBrokerDropDir() {
    const std::u16string data = commonAppData();
    if (data.empty()) return false;
    const std::u16string kova = trimTrailingSeparators(data) + u"\\KOVA";
    if (!ensureDirectoryTree(kova)) return false;
    const std::u16string drop = kova + u"\\Updates";
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kBrokerDropSddl, p::SDDL_REVISION_1, &descriptor, nullptr)) {
        p::SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, p::FALSE};
        // Passing the descriptor here gives a new folder its security from the first moment. The
        // result is not needed, because the checks below judge whatever now stands at the path,
        // new or old.
        p::CreateDirectoryW(drop.c_str(), &attributes);  // an existing folder keeps its own security
        p::LocalFree(descriptor);
    }
    // All the checks use this one handle, so they speak of the same folder even if the name is
    // changed meanwhile. READ_CONTROL is there for the owner check.
    const Handle folder(p::CreateFileW(drop.c_str(), p::READ_CONTROL | p::FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                       p::OPEN_EXISTING, kLinkFlags, nullptr));
    if (!folder.valid() || !isPlainFolder(folder.value) || !finalPathEquals(folder.value, drop) ||
        !ownedByTrustedPrincipal(folder.value)) {
        logLine(u"broker drop directory \"%s\" is redirected, not a plain directory, or not administrator-owned", drop.c_str());
        return false;
    }
    return true;
}

// Frees the Updates name so that a new folder can be created with its own security. The old one is
// renamed first and then deleted if it is empty; each failure is logged and nothing is returned,
// so the caller has to run ensureBrokerDropDir again.
void setAsideUnsafeDropDir() {
    const std::u16string data = commonAppData();
    if (data.empty()) return;
    const std::u16string kova = trimTrailingSeparators(data) + u"\\KOVA";
    const std::u16string drop = kova + u"\\Updates";
    // Leaving out FILE_SHARE_DELETE stops the KOVA folder from being renamed or deleted while this
    // handle is open, which the rename by full path below relies on. FILE_LIST_DIRECTORY matters
    // as well: a handle with attribute access alone takes no part in sharing checks.
    const Handle parent(p::CreateFileW(kova.c_str(), p::FILE_LIST_DIRECTORY | p::FILE_READ_ATTRIBUTES,
                                       p::FILE_SHARE_READ | p::FILE_SHARE_WRITE, nullptr, p::OPEN_EXISTING, kLinkFlags, nullptr));
    const Handle folder(p::CreateFileW(drop.c_str(), p::DELETE | p::FILE_READ_ATTRIBUTES, kShareAll, nullptr, p::OPEN_EXISTING,
                                       kLinkFlags, nullptr));
    // Only the parent has to be a plain folder. Updates itself may be a link, and then the link is
    // moved, not its target.
    if (!parent.valid() || !folder.valid() || !isPlainFolder(parent.value) || !finalPathEquals(parent.value, kova) ||
        !finalPathEquals(folder.value, drop)) {
        logLine(u"broker drop directory \"%s\" could not be set aside", drop.c_str());
        return;
    }
    // Process id and tick count make the name distinct: process 1234 at tick 567890 gives
    // Updates.unsafe-1234-567890.
    const std::u16string aside = drop + u".unsafe-" + p::widen(std::to_string(p::GetCurrentProcessId())) + u"-" +
                                 p::widen(std::to_string(p::GetTickCount64()));
    // The structure ends in a name of variable length, counted in bytes without a NUL: 40 units
    // take 80 bytes after the offset of FileName.
    std::vector<unsigned char> buffer(offsetof(p::FILE_RENAME_INFO, FileName) + aside.size() * sizeof(char16_t));
    auto* rename = reinterpret_cast<p::FILE_RENAME_INFO*>(buffer.data());
    // With replacing off, a name already in use makes the rename fail instead of overwriting; a
    // null root means FileName is a full path.
    rename->ReplaceIfExists = 0;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<p::DWORD>(aside.size() * sizeof(char16_t));
    std::memcpy(rename->FileName, aside.data(), rename->FileNameLength);
    if (!p::SetFileInformationByHandle(folder.value, p::FileRenameInfo, rename, static_cast<p::DWORD>(buffer.size()))) {
        logLine(u"broker drop directory \"%s\" could not be renamed aside (0x%08lX)", drop.c_str(), brokerCode(static_cast<long>(p::GetLastError())));
        return;
    }
    // Windows refuses this for a folder that still has contents, which then stays under its new
    // name. Otherwise the folder goes once its last handle closes.
    p::FILE_DISPOSITION_INFO remove{1};
    if (!p::SetFileInformationByHandle(folder.value, p::FileDispositionInfo, &remove, sizeof remove))
        logLine(u"unsafe broker drop directory left at \"%s\" (0x%08lX)", aside.c_str(), brokerCode(static_cast<long>(p::GetLastError())));
}

// Needs the updater program to be in place already. Pass installDir without a trailing separator,
// as it is joined to the program name and put right before a closing quote.
bool registerBroker(std::u16string_view installDir) {
    const std::u16string name = brokerTaskName(installDir);
    if (name.empty()) return false;
    const std::u16string install(installDir);
    const std::u16string program = install + u"\\kova_updater.exe";
    if (!pathExists(program)) return false;
    if (!ensureBrokerDropDir()) {
        setAsideUnsafeDropDir();
        (void)ensureBrokerDropDir();
    }
    // Declared ahead of the COM pointers so that it is destroyed after them; the interfaces must
    // be released before CoUninitialize.
    ComInitialization com;
    if (!com.usable()) {
        logLine(u"broker registration: COM initialization failed (0x%08lX)", brokerCode(com.hr));
        return false;
    }
    ComPtr<p::ITaskService> service;
    ComPtr<p::ITaskFolder> root;
    p::HRESULT hr = 0;
    if (!openTaskSchedulerRoot(service, root, hr)) {
        logLine(u"broker registration: Task Scheduler unavailable (0x%08lX)", brokerCode(hr));
        return false;
    }
    ComPtr<p::ITaskDefinition> definition;
    if (service->NewTask(0, definition.put()) < 0 ||
        !fillBrokerDefinition(definition.get(), program, u"apply-broker \"" + install + u"\"", install))
        return false;
    p::VARIANT empty;
    p::VariantInit(&empty);
    ComPtr<p::IRegisteredTask> task;
    // Create-or-update makes a repeated registration replace the earlier task of the same name.
    // The service account logon needs no password, so that argument stays empty.
    hr = root->RegisterTaskDefinition(name.c_str(), definition.get(), p::TASK_CREATE_OR_UPDATE, p::variantText(u"SYSTEM"), empty,
                                      p::TASK_LOGON_SERVICE_ACCOUNT, p::variantText(kBrokerTaskSddl), task.put());
    if (hr < 0) {
        logLine(u"broker registration failed for \"%s\" (0x%08lX)", name.c_str(), brokerCode(hr));
        return false;
    }
    logLine(u"registered on-demand update broker task \"%s\"", name.c_str());
    return true;
}

bool unregisterBroker(std::u16string_view installDir) {
    const std::u16string name = brokerTaskName(installDir);
    if (name.empty()) return false;
    ComInitialization com;
    if (!com.usable()) return false;
    ComPtr<p::ITaskService> service;
    ComPtr<p::ITaskFolder> root;
    p::HRESULT hr = 0;
    // hr holds either the failure to open the root or the result of the deletion, and the test
    // below treats both alike.
    if (openTaskSchedulerRoot(service, root, hr)) hr = root->DeleteTask(name.c_str(), 0);
    // A task that is already gone counts as removed, so calling this twice succeeds.
    if (hr >= 0 || hr == p::HRESULT_FILE_NOT_FOUND || hr == p::HRESULT_PATH_NOT_FOUND) return true;
    logLine(u"could not delete broker task \"%s\" (0x%08lX)", name.c_str(), brokerCode(hr));
    return false;
}

}  // namespace kova::updater
