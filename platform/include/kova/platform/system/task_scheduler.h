// Task Scheduler 2.0, the subset the update helper registers, starts and removes tasks with:
// the service, the root folder, task definitions (registration information, principal,
// settings, boot and logon triggers, executable actions) and registered tasks.
//
// Stand-in world: each task is "$ROOT/tasks/<name>.json" (its definition and descriptor). The
// descriptor is checked against the caller's token: registering over a task and deleting one
// need write access, starting one needs execute access (E_ACCESSDENIED otherwise); registering
// anything needs an elevated token, as the root folder's own descriptor gives only
// administrators the right to add tasks. A start is handed to the world's task service
// (`task_runner` beside the world's tools), which outlives the caller as the real service does:
// it runs the action with the principal's identity, never beside a live instance when the
// policy ignores new ones, ends it at the time limit, restarts a failed run as the settings say
// and writes every start and end to "$ROOT/tasks/run.log".
#pragma once

#include "kova/platform/system/automation.h"
#include "kova/platform/com.h"

namespace kova::platform {

// Strings handed out by these interfaces are BSTRs the caller frees; inputs may be any
// NUL-terminated text.

constexpr HRESULT SCHED_E_SERVICE_NOT_CONNECTED = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT HRESULT_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);  // HRESULT_FROM_WIN32(2)
constexpr HRESULT HRESULT_PATH_NOT_FOUND = static_cast<HRESULT>(0x80070003u);  // HRESULT_FROM_WIN32(3)

enum TASK_LOGON_TYPE { TASK_LOGON_NONE = 0, TASK_LOGON_PASSWORD = 1, TASK_LOGON_S4U = 2, TASK_LOGON_INTERACTIVE_TOKEN = 3,
                       TASK_LOGON_GROUP = 4, TASK_LOGON_SERVICE_ACCOUNT = 5 };
enum TASK_RUNLEVEL_TYPE { TASK_RUNLEVEL_LUA = 0, TASK_RUNLEVEL_HIGHEST = 1 };
enum TASK_INSTANCES_POLICY { TASK_INSTANCES_PARALLEL = 0, TASK_INSTANCES_QUEUE = 1, TASK_INSTANCES_IGNORE_NEW = 2,
                             TASK_INSTANCES_STOP_EXISTING = 3 };
enum TASK_TRIGGER_TYPE2 { TASK_TRIGGER_BOOT = 8, TASK_TRIGGER_LOGON = 9 };
enum TASK_ACTION_TYPE { TASK_ACTION_EXEC = 0 };
constexpr LONG TASK_CREATE_OR_UPDATE = 6;

class IRegistrationInfo : public IUnknown {
public:
protected:
    ~IRegistrationInfo() = default;

public:
    virtual HRESULT put_Author(LPCWSTR author) = 0;
    virtual HRESULT get_Author(BSTR* author) = 0;
    virtual HRESULT put_Description(LPCWSTR description) = 0;
    virtual HRESULT get_Description(BSTR* description) = 0;
};

class IPrincipal : public IUnknown {
public:
protected:
    ~IPrincipal() = default;

public:
    virtual HRESULT put_UserId(LPCWSTR user) = 0;
    virtual HRESULT get_UserId(BSTR* user) = 0;
    virtual HRESULT put_LogonType(TASK_LOGON_TYPE type) = 0;
    virtual HRESULT put_RunLevel(TASK_RUNLEVEL_TYPE level) = 0;
};

class ITaskSettings : public IUnknown {
public:
protected:
    ~ITaskSettings() = default;

public:
    virtual HRESULT put_MultipleInstances(TASK_INSTANCES_POLICY policy) = 0;
    virtual HRESULT put_StartWhenAvailable(VARIANT_BOOL value) = 0;
    virtual HRESULT put_Hidden(VARIANT_BOOL value) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
    virtual HRESULT put_DisallowStartIfOnBatteries(VARIANT_BOOL value) = 0;
    virtual HRESULT put_StopIfGoingOnBatteries(VARIANT_BOOL value) = 0;
    virtual HRESULT put_ExecutionTimeLimit(LPCWSTR duration) = 0;  // "PT15M"
    virtual HRESULT put_RestartInterval(LPCWSTR duration) = 0;
    virtual HRESULT put_RestartCount(int count) = 0;
    // Whether the scheduler may end the running task by force when it is stopped.
    virtual HRESULT put_AllowHardTerminate(VARIANT_BOOL value) = 0;
    virtual HRESULT put_Priority(int priority) = 0;  // 0 to 10
};

class ITrigger : public IUnknown {
public:
protected:
    ~ITrigger() = default;

public:
    virtual HRESULT get_Type(TASK_TRIGGER_TYPE2* type) = 0;
    virtual HRESULT put_Id(LPCWSTR id) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
};
// Reached from a trigger of that type with QueryInterface.
class IBootTrigger : public ITrigger {
public:
protected:
    ~IBootTrigger() = default;

public:
    virtual HRESULT put_Delay(LPCWSTR duration) = 0;
};
class ILogonTrigger : public ITrigger {
public:
protected:
    ~ILogonTrigger() = default;

public:
    virtual HRESULT put_Delay(LPCWSTR duration) = 0;
    virtual HRESULT put_UserId(LPCWSTR user) = 0;
};
extern const IID IID_IBootTrigger;
extern const IID IID_ILogonTrigger;

class ITriggerCollection : public IUnknown {
public:
protected:
    ~ITriggerCollection() = default;

public:
    virtual HRESULT Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) = 0;
    virtual HRESULT get_Count(LONG* count) = 0;
};

class IAction : public IUnknown {
public:
protected:
    ~IAction() = default;

public:
    virtual HRESULT get_Type(TASK_ACTION_TYPE* type) = 0;
};
class IExecAction : public IAction {
public:
protected:
    ~IExecAction() = default;

public:
    virtual HRESULT put_Path(LPCWSTR path) = 0;
    virtual HRESULT get_Path(BSTR* path) = 0;
    virtual HRESULT put_Arguments(LPCWSTR arguments) = 0;
    virtual HRESULT get_Arguments(BSTR* arguments) = 0;
    virtual HRESULT put_WorkingDirectory(LPCWSTR folder) = 0;
    virtual HRESULT get_WorkingDirectory(BSTR* folder) = 0;
};
extern const IID IID_IExecAction;

class IActionCollection : public IUnknown {
public:
protected:
    ~IActionCollection() = default;

public:
    virtual HRESULT Create(TASK_ACTION_TYPE type, IAction** action) = 0;
    virtual HRESULT get_Count(LONG* count) = 0;
    // One-based, as the real collection.
    virtual HRESULT get_Item(LONG index, IAction** action) = 0;
};

class ITaskDefinition : public IUnknown {
public:
protected:
    ~ITaskDefinition() = default;

public:
    virtual HRESULT get_RegistrationInfo(IRegistrationInfo** info) = 0;
    virtual HRESULT get_Principal(IPrincipal** principal) = 0;
    virtual HRESULT get_Settings(ITaskSettings** settings) = 0;
    virtual HRESULT get_Triggers(ITriggerCollection** triggers) = 0;
    virtual HRESULT get_Actions(IActionCollection** actions) = 0;
};

class IRegisteredTask : public IUnknown {
public:
protected:
    ~IRegisteredTask() = default;

public:
    // Hands the start to the task service; a running instance (`runningTask`) is not handed out.
    virtual HRESULT Run(VARIANT parameters, void** runningTask) = 0;
    virtual HRESULT get_Definition(ITaskDefinition** definition) = 0;
};

class ITaskFolder : public IUnknown {
public:
protected:
    ~ITaskFolder() = default;

public:
    virtual HRESULT RegisterTaskDefinition(LPCWSTR path, ITaskDefinition* definition, LONG flags, VARIANT userId,
                                           VARIANT password, TASK_LOGON_TYPE logonType, VARIANT sddl,
                                           IRegisteredTask** task) = 0;
    // A missing task → HRESULT_FILE_NOT_FOUND.
    virtual HRESULT GetTask(LPCWSTR path, IRegisteredTask** task) = 0;
    virtual HRESULT DeleteTask(LPCWSTR name, LONG flags) = 0;
};

class ITaskService : public IUnknown {
public:
protected:
    ~ITaskService() = default;

public:
    virtual HRESULT Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) = 0;
    // Only the root folder ("\") exists; another path → HRESULT_FILE_NOT_FOUND.
    virtual HRESULT GetFolder(LPCWSTR path, ITaskFolder** folder) = 0;
    virtual HRESULT NewTask(DWORD flags, ITaskDefinition** definition) = 0;
};

extern const CLSID CLSID_TaskScheduler;
extern const IID IID_ITaskService;

// Test knob (one-shot): the next Connect fails with `hr`.
void failNextTaskServiceConnect(HRESULT hr);

// Stand-in world, for programs the test starts: the world's policy "task-service" holds lines
// "<call> <hresult>" with <call> one of connect, register, run, get, delete; each such call of
// any process then fails with that HRESULT (hexadecimal with 0x, or decimal).
//
// A task whose principal is an interactive-token user (TASK_LOGON_INTERACTIVE_TOKEN with a
// string SID) runs as that user with a token of their own ("user=<SID>", elevated only with
// TASK_RUNLEVEL_HIGHEST) in the session of the caller of Run, or of the logon that fired it.

}  // namespace kova::platform
