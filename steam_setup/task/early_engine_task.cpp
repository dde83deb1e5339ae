/*
 * Registers, starts and deletes a Task Scheduler task that runs kova_engine.exe when the user of
 * the setup's session logs on. sessionUserSid collects the explorer.exe processes of that session
 * and pickSessionUser reduces them to one SID, without which nothing is registered.
 * registerEarlyEngineTask has fillDefinition put that SID and the engine's path into a new
 * definition and stores it under kEarlyEngineTaskName, the name by which the run and delete
 * functions find it again. Each of these connects to the scheduler anew, so COM must already be
 * initialised on the calling thread.
 */
#include "steam_setup/task/early_engine_task.h"

#include "kova/platform/system/automation.h"
#include "kova/platform/com.h"
#include "kova/platform/processes/console_session.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/security/sid_text.h"
#include "kova/platform/processes/toolhelp.h"
#include "steam_setup/helper/helper_runs.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;
using p::ComPtr;

namespace {

constexpr p::DWORD kTokenUserBytes = 84;

// Gives the SID text of the account a process runs as. Any failure, such as a process that has
// already ended, yields an empty string, which pickSessionUser skips.
std::u16string ownerOf(p::DWORD processId) {
    std::u16string sid;
    const p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, processId);
    if (!process) return sid;
    p::HANDLE token = nullptr;
    if (p::OpenProcessToken(process, p::TOKEN_QUERY, &token)) {
        // The buffer holds a TOKEN_USER followed by the SID its pointer refers to, so it must be
        // aligned for that structure and outlive the conversion to text.
        alignas(8) p::BYTE buffer[kTokenUserBytes] = {};
        p::DWORD length = 0;
        p::LPWSTR text = nullptr;
        if (p::GetTokenInformation(token, p::TokenUser, buffer, kTokenUserBytes, &length) &&
            p::ConvertSidToStringSidW(reinterpret_cast<p::TOKEN_USER*>(buffer)->User.Sid, &text)) {
            sid = text;
            p::LocalFree(text);
        }
        p::CloseHandle(token);
    }
    p::CloseHandle(process);
    return sid;
}

bool isServiceAccount(std::u16string_view sid) {
    // These are LocalSystem, LocalService and NetworkService. An explorer.exe under one of them
    // does not stand for a signed-in person.
    for (const char16_t* account : {u"S-1-5-18", u"S-1-5-19", u"S-1-5-20"}) {
        if (updater::equalsIgnoringCase(sid, account)) return true;
    }
    return false;
}

// An empty VARIANT stands for an omitted argument; in Connect it selects the local computer and
// the caller's own account.
p::VARIANT empty() {
    p::VARIANT v{};
    v.vt = p::VT_EMPTY;
    return v;
}

// Takes over the BSTR and frees it after copying, so the caller must not use it again. Null gives
// an empty string, and SysFreeString accepts null.
std::u16string takeText(p::BSTR text) {
    std::u16string out = text ? std::u16string(text) : std::u16string();
    p::SysFreeString(text);
    return out;
}

bool fillDefinition(p::ITaskDefinition* definition, const std::u16string& sid, const std::u16string& exePath,
                    const std::u16string& engineFolder) {
    ComPtr<p::IRegistrationInfo> info;
    ComPtr<p::IPrincipal> principal;
    ComPtr<p::ITriggerCollection> triggers;
    ComPtr<p::ITrigger> trigger;
    ComPtr<p::ILogonTrigger> logon;
    ComPtr<p::ITaskSettings> settings;
    ComPtr<p::IActionCollection> actions;
    ComPtr<p::IAction> action;
    ComPtr<p::IExecAction> exec;
    // The chain ends at the first failing call and may leave the definition half filled, so it
    // must not be registered after false. The interactive token with the LUA run level needs no
    // stored password and gives the engine the user's ordinary rights even when the setup is
    // elevated. The trigger names the same SID, so another user's logon does not start the task.
    // "PT0S" removes the time limit, which would otherwise end a long-running engine, and the
    // battery settings let it run on a laptop without mains power. A failed start is retried up to
    // three times, one minute apart.
    return definition->get_RegistrationInfo(info.put()) >= 0 && info->put_Author(u"KOVA Audio") >= 0 &&
           info->put_Description(u"Starts the per-user KOVA audio engine immediately at interactive logon.") >= 0 &&
           definition->get_Principal(principal.put()) >= 0 && principal->put_UserId(sid.c_str()) >= 0 &&
           principal->put_LogonType(p::TASK_LOGON_INTERACTIVE_TOKEN) >= 0 &&
           principal->put_RunLevel(p::TASK_RUNLEVEL_LUA) >= 0 && definition->get_Triggers(triggers.put()) >= 0 &&
           triggers->Create(p::TASK_TRIGGER_LOGON, trigger.put()) >= 0 &&
           trigger->QueryInterface(p::IID_ILogonTrigger, logon.putVoid()) >= 0 && logon->put_UserId(sid.c_str()) >= 0 &&
           logon->put_Enabled(p::VARIANT_TRUE) >= 0 && definition->get_Settings(settings.put()) >= 0 &&
           settings->put_Enabled(p::VARIANT_TRUE) >= 0 && settings->put_StartWhenAvailable(p::VARIANT_TRUE) >= 0 &&
           settings->put_DisallowStartIfOnBatteries(p::VARIANT_FALSE) >= 0 &&
           settings->put_StopIfGoingOnBatteries(p::VARIANT_FALSE) >= 0 &&
           settings->put_AllowHardTerminate(p::VARIANT_TRUE) >= 0 && settings->put_ExecutionTimeLimit(u"PT0S") >= 0 &&
           settings->put_MultipleInstances(p::TASK_INSTANCES_PARALLEL) >= 0 && settings->put_Priority(4) >= 0 &&
           settings->put_RestartCount(3) >= 0 && settings->put_RestartInterval(u"PT1M") >= 0 &&
           definition->get_Actions(actions.put()) >= 0 && actions->Create(p::TASK_ACTION_EXEC, action.put()) >= 0 &&
           action->QueryInterface(p::IID_IExecAction, exec.putVoid()) >= 0 && exec->put_Path(exePath.c_str()) >= 0 &&
           exec->put_Arguments(u"--background") >= 0 && exec->put_WorkingDirectory(engineFolder.c_str()) >= 0;
}

}  // namespace

std::u16string pickSessionUser(const std::vector<SessionProcess>& records, std::uint32_t sessionId) {
    std::u16string candidate;
    for (const SessionProcess& record : records) {
        // A process whose owner could not be read is passed over and does not count as a second
        // user.
        if (record.sessionId != sessionId || record.ownerSid.empty() ||
            !updater::equalsIgnoringCase(record.exeName, u"explorer.exe"))
            continue;
        if (candidate.empty()) candidate = record.ownerSid;
        else if (!updater::equalsIgnoringCase(candidate, record.ownerSid)) return {};
    }
    // "S-1-5-" is six units long, so at least two more must follow. "S-1-5-18" is just long enough
    // and is then refused as a service account, while a SID beginning "S-1-5-21-" passes.
    if (candidate.size() < 8 || !updater::equalsIgnoringCase(std::u16string_view(candidate).substr(0, 6), u"S-1-5-") ||
        isServiceAccount(candidate))
        return {};
    return candidate;
}

std::u16string sessionUserSid() {
    p::DWORD session = 0;
    if (!p::ProcessIdToSessionId(p::GetCurrentProcessId(), &session)) return {};
    const p::HANDLE snapshot = p::CreateToolhelp32Snapshot(p::TH32CS_SNAPPROCESS, 0);
    if (snapshot == p::INVALID_HANDLE_VALUE) return {};
    std::vector<SessionProcess> records;
    p::PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (p::BOOL more = p::Process32FirstW(snapshot, &entry); more; more = p::Process32NextW(snapshot, &entry)) {
        p::DWORD processSession = 0;
        // Name and session are checked before ownerOf, so only this session's explorer.exe
        // processes are opened. One that ended after the snapshot was taken has no session any
        // more and is skipped.
        if (!updater::equalsIgnoringCase(entry.szExeFile, u"explorer.exe") ||
            !p::ProcessIdToSessionId(entry.th32ProcessID, &processSession) || processSession != session)
            continue;
        records.push_back({entry.szExeFile, processSession, ownerOf(entry.th32ProcessID)});
    }
    p::CloseHandle(snapshot);
    return pickSessionUser(records, session);
}

// The service must be connected before it can hand out a folder. After false, `service` may
// already be set while `root` is not, so neither should be used.
bool connectTaskService(ComPtr<p::ITaskService>& service, ComPtr<p::ITaskFolder>& root) {
    return p::CoCreateInstance(p::CLSID_TaskScheduler, nullptr, p::CLSCTX_INPROC_SERVER, p::IID_ITaskService,
                               service.putVoid()) >= 0 &&
           service->Connect(empty(), empty(), empty(), empty()) >= 0 && service->GetFolder(u"\\", root.put()) >= 0;
}

namespace {

void runTask(p::IRegisteredTask* task) {
    void* running = nullptr;
    if (task->Run(empty(), &running) >= 0)
        logLine(u"requested an immediate least-privilege engine task run");
    else
        logLine(u"engine task did not start now; the next logon starts it");
    // Run hands over a reference to the running instance, which must be released; releasing it
    // does not stop the engine.
    if (running) static_cast<p::IUnknown*>(running)->Release();
}

}  // namespace

bool registerEarlyEngineTask(const std::u16string& engineFolder, bool runNow) {
    const std::u16string sid = sessionUserSid();
    if (sid.empty()) {
        logLine(u"no signed-in user owns this session; the early engine task is not registered");
        return false;
    }
    const std::u16string exePath = engineFolder + u"\\kova_engine.exe";
    ComPtr<p::ITaskService> service;
    ComPtr<p::ITaskFolder> root;
    ComPtr<p::ITaskDefinition> definition;
    ComPtr<p::IRegisteredTask> task;
    // TASK_CREATE_OR_UPDATE replaces a task already registered under this name, so a repeated
    // install neither fails on it nor leaves two. The account arguments stay empty because the
    // definition's principal already names the user.
    if (!connectTaskService(service, root) || service->NewTask(0, definition.put()) < 0 ||
        !fillDefinition(definition.get(), sid, exePath, engineFolder) ||
        root->RegisterTaskDefinition(kEarlyEngineTaskName, definition.get(), p::TASK_CREATE_OR_UPDATE, empty(), empty(),
                                     p::TASK_LOGON_INTERACTIVE_TOKEN, empty(), task.put()) < 0) {
        logLine(u"WARNING: could not register the early engine task");
        return false;
    }
    logLine(u"registered the early engine logon task for %ls: \"%ls\"", sid.c_str(), exePath.c_str());
    if (runNow) runTask(task.get());
    return true;
}

void runEarlyEngineTaskNow(bool reportMissing) {
    ComPtr<p::ITaskService> service;
    ComPtr<p::ITaskFolder> root;
    ComPtr<p::IRegisteredTask> task;
    // An unreachable scheduler is logged whatever `reportMissing` says; the flag silences only the
    // case of a task that cannot be found.
    if (!connectTaskService(service, root)) {
        logLine(u"engine task did not start now; the next logon starts it");
        return;
    }
    if (root->GetTask(kEarlyEngineTaskName, task.put()) < 0) {
        if (reportMissing) logLine(u"engine task did not start now; the next logon starts it");
        return;
    }
    runTask(task.get());
}

bool deleteEarlyEngineTask(const std::u16string& installDir, const std::u16string& engineFolder) {
    ComPtr<p::ITaskService> service;
    ComPtr<p::ITaskFolder> root;
    if (!connectTaskService(service, root)) return false;
    ComPtr<p::IRegisteredTask> task;
    // A task that cannot be fetched counts as already gone, which makes a repeated uninstall
    // succeed.
    if (root->GetTask(kEarlyEngineTaskName, task.put()) < 0) return true;
    std::u16string path;
    {
        ComPtr<p::ITaskDefinition> definition;
        ComPtr<p::IActionCollection> actions;
        ComPtr<p::IAction> action;
        ComPtr<p::IExecAction> exec;
        p::BSTR text = nullptr;
        // The scheduler's collections count from 1, so this is the first action. If any call
        // fails, `path` stays empty and the task is treated as foreign and kept.
        if (task->get_Definition(definition.put()) >= 0 && definition->get_Actions(actions.put()) >= 0 &&
            actions->get_Item(1, action.put()) >= 0 && action->QueryInterface(p::IID_IExecAction, exec.putVoid()) >= 0 &&
            exec->get_Path(&text) >= 0)
            path = takeText(text);
    }
    // The task name is fixed and says nothing about who registered it, so the program path
    // decides. An empty path or folder proves nothing, and even one of them is enough to leave the
    // task in place.
    const bool ours = !path.empty() && !installDir.empty() && !engineFolder.empty() &&
                      (pathLiesIn(path, installDir) || pathLiesIn(path, engineFolder));
    if (!ours) {
        logLine(u"left the early engine task alone: it is not this install's (\"%ls\")", path.c_str());
        return true;
    }
    if (root->DeleteTask(kEarlyEngineTaskName, 0) >= 0) {
        logLine(u"deleted the early engine task");
        return true;
    }
    logLine(u"could not delete the early engine task");
    return false;
}

}  // namespace kova::steam_setup
