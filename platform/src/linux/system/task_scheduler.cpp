// The Task Scheduler stand-in: definitions as JSON files of the world, descriptors checked
// against the caller's token, starts handed to the world's task service process.
#include "kova/platform/system/task_scheduler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "system/com_object.h"
#include "files/file_system_internal.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "security/security_internal.h"
#include "system/sim_bin_dir.h"
#include "kova/json/json_within_nesting.h"

namespace kova::platform {

// {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
const CLSID CLSID_TaskScheduler = {0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
const IID IID_ITaskService = {0x2FABA4C7, 0x4DA9, 0x4013, {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};
const IID IID_IBootTrigger = {0x2A9C35DA, 0xD357, 0x41F4, {0xBB, 0xC1, 0x20, 0x7A, 0xC1, 0xB1, 0xF3, 0xCB}};
const IID IID_ILogonTrigger = {0x72DADE38, 0xFAE4, 0x4B3E, {0xBA, 0xF4, 0x5D, 0x00, 0x9A, 0xF0, 0x2B, 0x1C}};
const IID IID_IExecAction = {0x4C3D624D, 0xFD6B, 0x49A3, {0xB9, 0xB7, 0x09, 0xCB, 0x3C, 0xD3, 0xF0, 0x47}};

namespace {

using audio_detail::ComObject;
using json = nlohmann::json;

// A one-shot failure for tests: failNextTaskServiceConnect stores it, and the next Connect takes
// it and puts 0 back in one atomic step.
std::atomic<HRESULT> gFailNextConnect{0};

// The world's "policy/task-service" failure for a call, or 0.
HRESULT policyFailure(const char* call) {
    // The file holds pairs of call name and value split by white space, and the first pair for the
    // call wins. Base 0 lets strtoul read hex as well as decimal, so "run 0x80070005" makes Run
    // return E_ACCESSDENIED. If the file is missing, the loop does not run and no failure is
    // injected.
    std::ifstream in(worldPath("policy/task-service"));
    std::string name, value;
    while (in >> name >> value) {
        if (name != call) continue;
        return static_cast<HRESULT>(std::strtoul(value.c_str(), nullptr, 0));
    }
    return 0;
}

// Task rights as the file rights they are checked as.
constexpr detail::GenericMapping kTaskMapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
// Each right is a single bit found in its own generic set: 0x0002 is part of 0x120116, and 0x0020
// is part of 0x1200A0.
constexpr DWORD kTaskWrite = 0x0002;
constexpr DWORD kTaskExecute = 0x0020;

// Null text becomes an empty string, so a setter called with null clears its field.
std::string utf8(LPCWSTR text) {
    std::string out;
    if (text) utf16ToUtf8(std::u16string_view(text), out);
    return out;
}

// The caller owns the returned string and frees it with SysFreeString. Empty text still yields an
// allocated, empty string, which keeps it apart from an allocation failure.
HRESULT giveText(const std::string& text, BSTR* out) {
    if (!out) return E_POINTER;
    std::u16string wide;
    utf8ToUtf16(text, wide);
    *out = SysAllocString(wide.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The name becomes part of a file path in taskFile, so separators and the two dot names are
// refused. This also means that tasks in sub-folders cannot be named.
bool validTaskName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string taskFile(const std::string& name) { return worldPath("tasks/" + name + ".json"); }

// A file counts as a task only if it holds an object with an object "definition" inside, which the
// other code then indexes without checking. On false, GetTask and DeleteTask report the task as
// not found.
bool readTask(const std::string& name, json& task) {
    std::ifstream in(taskFile(name), std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    task = kova::json::parseWithinNesting(s.str());
    return task.is_object() && task.contains("definition") && task["definition"].is_object();
}

bool writeTask(const std::string& name, const json& task) {
    if (!ensureWorldDir("tasks")) return false;
    const std::string path = taskFile(name);
    // The temporary file sits in the same folder, so rename can replace the target in one step and
    // readers see either the old task or the new one whole. The process id keeps two writing
    // processes off each other's temporary file.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const std::string bytes = task.dump(2) + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure. fsync comes before the rename so that the name does not
    // come to point at contents not yet on disk.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Whether the caller's token is granted `rights` by the task's descriptor (SDDL).
bool taskGrants(const json& task, DWORD rights) {
    const std::string sddl = task.value("sddl", std::string());
    // A task registered without a descriptor is open to elevated callers alone.
    if (sddl.empty()) return standInTokenIsElevated();
    std::u16string wide;
    utf8ToUtf16(sddl, wide);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A descriptor that cannot be parsed grants nothing.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) return false;
    std::string text;
    // Turns the descriptor into the stored text form that storedDescriptorGrants reads. The
    // descriptor can be freed straight after, since the check works on the text.
    const bool stored = detail::descriptorStoreText(descriptor, text);
    LocalFree(descriptor);
    return stored && detail::storedDescriptorGrants(text, rights, kTaskMapping);
}

// The starting point of each NewTask. The action list is empty, so RegisterTaskDefinition refuses
// the definition until the caller adds an action. allowHardTerminate and priority have no entry
// here and appear once their setters run.
json defaultDefinition() {
    return json{{"registrationInfo", {{"author", ""}, {"description", ""}}},
                {"principal", {{"userId", ""}, {"logonType", TASK_LOGON_NONE}, {"runLevel", TASK_RUNLEVEL_LUA}}},
                {"settings",
                 {{"multipleInstances", TASK_INSTANCES_IGNORE_NEW},
                  {"startWhenAvailable", false},
                  {"hidden", false},
                  {"enabled", true},
                  {"disallowStartIfOnBatteries", true},
                  {"stopIfGoingOnBatteries", true},
                  {"executionTimeLimit", "PT72H"},
                  {"restartInterval", ""},
                  {"restartCount", 0}}},
                {"triggers", json::array()},
                {"actions", json::array()}};
}

// The definition every object of one task definition edits.
using Shared = std::shared_ptr<json>;

// Like the other editing objects below, it holds a share of the definition's JSON and no copy. A
// setter's change is therefore visible at once through Definition::value(), and the object stays
// usable after the Definition is released.
class RegistrationInfo final : public ComObject<IRegistrationInfo> {
public:
    explicit RegistrationInfo(Shared d) : d_(std::move(d)) {}
    HRESULT put_Author(LPCWSTR author) override { return set("author", author); }
    HRESULT get_Author(BSTR* author) override { return giveText((*d_)["registrationInfo"]["author"], author); }
    HRESULT put_Description(LPCWSTR description) override { return set("description", description); }
    HRESULT get_Description(BSTR* description) override {
        return giveText((*d_)["registrationInfo"]["description"], description);
    }

private:
    HRESULT set(const char* key, LPCWSTR text) {
        (*d_)["registrationInfo"][key] = utf8(text);
        return S_OK;
    }
    Shared d_;
};

class Principal final : public ComObject<IPrincipal> {
public:
    explicit Principal(Shared d) : d_(std::move(d)) {}
    // The user name is stored as given, without a check that the account exists.
    HRESULT put_UserId(LPCWSTR user) override {
        (*d_)["principal"]["userId"] = utf8(user);
        return S_OK;
    }
    HRESULT get_UserId(BSTR* user) override { return giveText((*d_)["principal"]["userId"], user); }
    HRESULT put_LogonType(TASK_LOGON_TYPE type) override {
        // Accepts the whole span between the two enum values; a refused type leaves the stored one
        // unchanged.
        if (type < TASK_LOGON_NONE || type > TASK_LOGON_SERVICE_ACCOUNT) return E_INVALIDARG;
        (*d_)["principal"]["logonType"] = type;
        return S_OK;
    }
    HRESULT put_RunLevel(TASK_RUNLEVEL_TYPE level) override {
        if (level != TASK_RUNLEVEL_LUA && level != TASK_RUNLEVEL_HIGHEST) return E_INVALIDARG;
        (*d_)["principal"]["runLevel"] = level;
        return S_OK;
    }

private:
    Shared d_;
};

// "PT<n>S", "PT<n>M", "PT<n>H" and their sums; -1 for anything else.
long long durationSeconds(const std::string& text) {
    // The shortest valid text is four characters, such as "PT0S". Forms with days, such as "P1D",
    // fail on the prefix.
    if (text.rfind("PT", 0) != 0 || text.size() < 4) return -1;
    long long total = 0, number = 0;
    bool digits = false;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            // Digits gather in number until a unit adds them to total: "PT1H30M" gives 1 * 3600 +
            // 30 * 60 = 5400. Units may come in any order and may repeat.
            number = number * 10 + (c - '0');
            digits = true;
            // Bounds each number before it is multiplied by up to 3600, so a long run of digits
            // cannot overflow it.
            if (number > 100000000) return -1;
        } else if (digits && (c == 'H' || c == 'M' || c == 'S')) {
            total += number * (c == 'H' ? 3600 : c == 'M' ? 60 : 1);
            number = 0;
            digits = false;
        } else {
            return -1;
        }
    }
    // Digits still pending mean a number without a unit, so "PT10" is refused.
    return digits ? -1 : total;
}

// Stores the original text, not the seconds; durationSeconds serves purely as the check. A refused
// duration leaves the stored value as it was. Empty text passes only where the caller allows it.
HRESULT putDuration(json& at, LPCWSTR duration, bool emptyAllowed) {
    const std::string text = utf8(duration);
    if (!(emptyAllowed && text.empty()) && durationSeconds(text) < 0) return E_INVALIDARG;
    at = text;
    return S_OK;
}

class Settings final : public ComObject<ITaskSettings> {
public:
    explicit Settings(Shared d) : d_(std::move(d)) {}
    HRESULT put_MultipleInstances(TASK_INSTANCES_POLICY policy) override {
        if (policy < TASK_INSTANCES_PARALLEL || policy > TASK_INSTANCES_STOP_EXISTING) return E_INVALIDARG;
        s()["multipleInstances"] = policy;
        return S_OK;
    }
    HRESULT put_StartWhenAvailable(VARIANT_BOOL value) override { return flag("startWhenAvailable", value); }
    HRESULT put_Hidden(VARIANT_BOOL value) override { return flag("hidden", value); }
    HRESULT put_Enabled(VARIANT_BOOL value) override { return flag("enabled", value); }
    HRESULT put_DisallowStartIfOnBatteries(VARIANT_BOOL value) override { return flag("disallowStartIfOnBatteries", value); }
    HRESULT put_StopIfGoingOnBatteries(VARIANT_BOOL value) override { return flag("stopIfGoingOnBatteries", value); }
    // An empty limit is refused here, while an empty restart interval is accepted and is also the
    // default.
    HRESULT put_ExecutionTimeLimit(LPCWSTR duration) override { return putDuration(s()["executionTimeLimit"], duration, false); }
    HRESULT put_RestartInterval(LPCWSTR duration) override { return putDuration(s()["restartInterval"], duration, true); }
    HRESULT put_RestartCount(int count) override {
        if (count < 0 || count > 999) return E_INVALIDARG;
        s()["restartCount"] = count;
        return S_OK;
    }
    HRESULT put_AllowHardTerminate(VARIANT_BOOL value) override { return flag("allowHardTerminate", value); }
    HRESULT put_Priority(int priority) override {
        if (priority < 0 || priority > 10) return E_INVALIDARG;
        s()["priority"] = priority;
        return S_OK;
    }

private:
    // Finds the settings object anew on each call, so no reference into the shared JSON is kept
    // between calls.
    json& s() { return (*d_)["settings"]; }
    HRESULT flag(const char* key, VARIANT_BOOL value) {
        // Any non-zero value counts as true and is stored as a JSON boolean.
        s()[key] = value != VARIANT_FALSE;
        return S_OK;
    }
    Shared d_;
};

// One trigger: `index` into the definition's list, reached through its own type's interface.
template <class Interface, const IID& Own>
class TriggerOf : public ComObject<Interface, Own> {
public:
    // The entry at index must already be in the list; Triggers::Create appends it before it builds
    // the object.
    TriggerOf(Shared d, std::size_t index) : d_(std::move(d)), index_(index) {}
    // Any stored type other than "logon" reads as a boot trigger. Create writes just those two
    // words.
    HRESULT get_Type(TASK_TRIGGER_TYPE2* out) override {
        if (!out) return E_POINTER;
        *out = t()["type"] == "logon" ? TASK_TRIGGER_LOGON : TASK_TRIGGER_BOOT;
        return S_OK;
    }
    HRESULT put_Id(LPCWSTR id) override {
        t()["id"] = utf8(id);
        return S_OK;
    }
    HRESULT put_Enabled(VARIANT_BOOL value) override {
        t()["enabled"] = value != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_Delay(LPCWSTR duration) override { return putDuration(t()["delay"], duration, true); }

protected:
    // Reached by index on each call because a later Create may move the list's elements, which
    // would leave a stored reference dangling. Entries are only appended here, so an index keeps
    // naming the same trigger.
    json& t() { return (*d_)["triggers"][index_]; }

private:
    Shared d_;
    std::size_t index_;
};

class BootTrigger final : public TriggerOf<IBootTrigger, IID_IBootTrigger> {
public:
    using TriggerOf::TriggerOf;
};

class LogonTrigger final : public TriggerOf<ILogonTrigger, IID_ILogonTrigger> {
public:
    using TriggerOf::TriggerOf;
    // Boot triggers have no such field: Create adds "userId" to logon entries alone.
    HRESULT put_UserId(LPCWSTR user) override {
        t()["userId"] = utf8(user);
        return S_OK;
    }
};

class Triggers final : public ComObject<ITriggerCollection> {
public:
    explicit Triggers(Shared d) : d_(std::move(d)) {}
    HRESULT Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) override {
        if (!trigger) return E_POINTER;
        *trigger = nullptr;
        // Refused before the list is touched, so an unsupported type leaves no half-made entry
        // behind.
        if (type != TASK_TRIGGER_BOOT && type != TASK_TRIGGER_LOGON) return E_NOTIMPL;
        json& list = (*d_)["triggers"];
        list.push_back({{"type", type == TASK_TRIGGER_LOGON ? "logon" : "boot"}, {"id", ""}, {"enabled", true}, {"delay", ""}});
        if (type == TASK_TRIGGER_LOGON) list.back()["userId"] = "";
        // The new object refers to the entry just appended, at size() - 1. It carries its first
        // reference to the caller, who releases it.
        if (type == TASK_TRIGGER_LOGON) *trigger = new LogonTrigger(d_, list.size() - 1);
        else *trigger = new BootTrigger(d_, list.size() - 1);
        return S_OK;
    }
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>((*d_)["triggers"].size());
        return S_OK;
    }

private:
    Shared d_;
};

class ExecAction final : public ComObject<IExecAction, IID_IExecAction> {
public:
    ExecAction(Shared d, std::size_t index) : d_(std::move(d)), index_(index) {}
    // The kind is fixed because Actions::Create makes no other sort of action.
    HRESULT get_Type(TASK_ACTION_TYPE* type) override {
        if (!type) return E_POINTER;
        *type = TASK_ACTION_EXEC;
        return S_OK;
    }
    HRESULT put_Path(LPCWSTR path) override { return set("path", path); }
    HRESULT get_Path(BSTR* path) override { return giveText(a()["path"], path); }
    HRESULT put_Arguments(LPCWSTR arguments) override { return set("arguments", arguments); }
    HRESULT get_Arguments(BSTR* arguments) override { return giveText(a()["arguments"], arguments); }
    HRESULT put_WorkingDirectory(LPCWSTR folder) override { return set("workingDirectory", folder); }
    HRESULT get_WorkingDirectory(BSTR* folder) override { return giveText(a()["workingDirectory"], folder); }

private:
    // Found by index on each call for the same reason as a trigger: the list may move its elements
    // when it grows.
    json& a() { return (*d_)["actions"][index_]; }
    HRESULT set(const char* key, LPCWSTR text) {
        a()[key] = utf8(text);
        return S_OK;
    }
    Shared d_;
    std::size_t index_;
};

class Actions final : public ComObject<IActionCollection> {
public:
    explicit Actions(Shared d) : d_(std::move(d)) {}
    HRESULT Create(TASK_ACTION_TYPE type, IAction** action) override {
        if (!action) return E_POINTER;
        *action = nullptr;
        if (type != TASK_ACTION_EXEC) return E_NOTIMPL;
        json& list = (*d_)["actions"];
        // All text fields start out empty but present, so the getters find a string even before
        // any setter has run.
        list.push_back({{"type", "exec"}, {"path", ""}, {"arguments", ""}, {"workingDirectory", ""}});
        *action = new ExecAction(d_, list.size() - 1);
        return S_OK;
    }
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>((*d_)["actions"].size());
        return S_OK;
    }
    // Each call makes a new object over the same entry, so edits made through one show through the
    // others.
    HRESULT get_Item(LONG index, IAction** action) override {
        if (!action) return E_POINTER;
        *action = nullptr;
        // Indexes start at 1, as in COM collections. With two actions, 1 and 2 map to entries 0
        // and 1, while 0 and 3 give E_INVALIDARG.
        if (index < 1 || static_cast<std::size_t>(index) > (*d_)["actions"].size()) return E_INVALIDARG;
        *action = new ExecAction(d_, static_cast<std::size_t>(index - 1));
        return S_OK;
    }

private:
    Shared d_;
};

// Owns the JSON document of one definition and hands out the objects that edit its sections.
// RegisterTaskDefinition reads the result through value(), which is not part of the COM interface.
class Definition final : public ComObject<ITaskDefinition> {
public:
    // Moves the value into a document of its own, so two Definition objects do not affect each
    // other.
    explicit Definition(json value) : d_(std::make_shared<json>(std::move(value))) {}
    HRESULT get_RegistrationInfo(IRegistrationInfo** out) override { return give(new RegistrationInfo(d_), out); }
    HRESULT get_Principal(IPrincipal** out) override { return give(new Principal(d_), out); }
    HRESULT get_Settings(ITaskSettings** out) override { return give(new Settings(d_), out); }
    HRESULT get_Triggers(ITriggerCollection** out) override { return give(new Triggers(d_), out); }
    HRESULT get_Actions(IActionCollection** out) override { return give(new Actions(d_), out); }
    const json& value() const { return *d_; }

private:
    template <class T, class I>
    HRESULT give(T* made, I** out) {
        // The object already exists when the pointer is checked, so it must be released here or it
        // would leak.
        if (!out) {
            made->Release();
            return E_POINTER;
        }
        *out = made;
        return S_OK;
    }
    Shared d_;
};

// Starts the world's task service for one run, detached from the caller.
HRESULT handToTaskService(const std::string& name) {
    // An empty folder means the build has no helpers. That case and a runner that cannot be
    // executed are reported alike, as a service that does not exist.
    const char* bin = detail::simBinDir();
    const std::string runner = std::string(bin) + "/task_runner";
    if (std::strlen(bin) == 0 || ::access(runner.c_str(), X_OK) != 0) return HRESULT_FROM_WIN32(1060);  // ERROR_SERVICE_DOES_NOT_EXIST
    const pid_t first = ::fork();
    if (first < 0) return E_OUTOFMEMORY;
    if (first == 0) {
        ::setsid();
        // The second fork lets the middle process exit at once, so the runner is no child of the
        // caller and leaves it no zombie to reap.
        if (::fork() != 0) ::_exit(0);
        // Detaches the runner from the caller's terminal and pipes; otherwise a reader of the
        // caller's output could wait until the task ends.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execl(runner.c_str(), runner.c_str(), "run", name.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Reaps the middle process, which exits right after its fork, so this wait does not last as
    // long as the task. S_OK means the run was handed over and tells nothing of its outcome.
    int status = 0;
    ::waitpid(first, &status, 0);
    return S_OK;
}

// Holds the task as it was when fetched or registered. Run checks rights and the enabled flag
// against this copy, but passes on just the name.
class RegisteredTask final : public ComObject<IRegisteredTask> {
public:
    RegisteredTask(std::string name, json task) : name_(std::move(name)), task_(std::move(task)) {}
    HRESULT Run(VARIANT, void** runningTask) override {
        if (runningTask) *runningTask = nullptr;
        // Injected failures come first, then the right to execute, then the enabled flag, so a
        // caller without rights is not told that the task is disabled.
        if (const HRESULT hr = policyFailure("run")) return hr;
        if (!taskGrants(task_, kTaskExecute)) return E_ACCESSDENIED;
        // A definition without the flag counts as enabled.
        if (!task_["definition"]["settings"].value("enabled", true)) return SCHED_E_TASK_DISABLED;
        return handToTaskService(name_);
    }
    // Gives out a separate copy: editing it changes nothing in the stored task until it is
    // registered again.
    HRESULT get_Definition(ITaskDefinition** definition) override {
        if (!definition) return E_POINTER;
        *definition = new Definition(task_["definition"]);
        return S_OK;
    }

private:
    static constexpr HRESULT SCHED_E_TASK_DISABLED = static_cast<HRESULT>(0x80041326u);
    std::string name_;
    json task_;
};

// Any variant that is not a string reads as empty. For the descriptor this means taskGrants falls
// back to the elevation check.
std::string variantUtf8(const VARIANT& v) { return v.vt == VT_BSTR ? utf8(v.bstrVal) : std::string(); }

// Drops one leading backslash and returns an empty name for anything invalid: "\Sync" becomes
// "Sync", while "\A\B" still holds a separator and becomes empty. Callers treat the empty name as
// an error.
std::string rootTaskName(LPCWSTR path) {
    std::string name = utf8(path);
    if (!name.empty() && name[0] == '\\') name.erase(0, 1);
    return validTaskName(name) ? name : std::string();
}

class RootFolder final : public ComObject<ITaskFolder> {
public:
    HRESULT RegisterTaskDefinition(LPCWSTR path, ITaskDefinition* definition, LONG flags, VARIANT userId, VARIANT,
                                   TASK_LOGON_TYPE logonType, VARIANT sddl, IRegisteredTask** task) override {
        // Cleared first, so the caller sees null on each failure path below.
        if (task) *task = nullptr;
        const std::string name = rootTaskName(path);
        if (name.empty() || !definition || flags != TASK_CREATE_OR_UPDATE) return E_INVALIDARG;
        if (const HRESULT hr = policyFailure("register")) return hr;
        json old;
        // Registering needs an elevated token in every case. Replacing an existing task also needs
        // the write right from that task's old descriptor, not from the new one.
        if (!standInTokenIsElevated() || (readTask(name, old) && !taskGrants(old, kTaskWrite))) return E_ACCESSDENIED;
        // The definition must be an object made by NewTask or get_Definition, since the cast to
        // Definition is not checked at run time. Its JSON is copied, so later edits to the
        // definition do not reach the stored task.
        json stored{{"name", name},
                    {"definition", static_cast<Definition*>(definition)->value()},
                    {"userId", variantUtf8(userId)},
                    {"logonType", logonType},
                    {"sddl", variantUtf8(sddl)}};
        // A task without actions would have nothing to run, so it is refused before any file is
        // written.
        if (!stored["definition"].contains("actions") || stored["definition"]["actions"].empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
        if (!writeTask(name, stored)) return E_ACCESSDENIED;
        if (task) *task = new RegisteredTask(name, stored);
        return S_OK;
    }
    // The descriptor is not consulted here; Run checks it when the task is started.
    HRESULT GetTask(LPCWSTR path, IRegisteredTask** task) override {
        if (!task) return E_POINTER;
        *task = nullptr;
        if (const HRESULT hr = policyFailure("get")) return hr;
        const std::string name = rootTaskName(path);
        json stored;
        if (name.empty() || !readTask(name, stored)) return HRESULT_FILE_NOT_FOUND;
        *task = new RegisteredTask(name, stored);
        return S_OK;
    }
    HRESULT DeleteTask(LPCWSTR path, LONG flags) override {
        const std::string name = rootTaskName(path);
        json stored;
        // Flags and policy are checked before the file is read. A missing task is then reported as
        // not found, and an existing one without the write right as access denied.
        if (flags != 0) return E_INVALIDARG;
        if (const HRESULT hr = policyFailure("delete")) return hr;
        if (name.empty() || !readTask(name, stored)) return HRESULT_FILE_NOT_FOUND;
        if (!taskGrants(stored, kTaskWrite)) return E_ACCESSDENIED;
        return ::unlink(taskFile(name).c_str()) == 0 ? S_OK : HRESULT_FROM_WIN32(win32ErrorFromErrno(errno));
    }
};

// The entry point of the COM chain: Connect, then GetFolder or NewTask, then registration or
// lookup in the folder, which yields a RegisteredTask to run.
class TaskService final : public ComObject<ITaskService, IID_ITaskService> {
public:
    HRESULT Connect(VARIANT server, VARIANT user, VARIANT domain, VARIANT password) override {
        // The one-shot failure is taken before the policy is read, so it is used up even when the
        // policy would fail the call as well.
        if (const HRESULT hr = gFailNextConnect.exchange(0); hr != 0) return hr;
        if (const HRESULT hr = policyFailure("connect")) return hr;
        // Only the local machine as the caller.
        for (const VARIANT* v : {&server, &user, &domain, &password})
            if (v->vt != VT_EMPTY) return E_ACCESSDENIED;
        connected_ = true;
        return S_OK;
    }
    HRESULT GetFolder(LPCWSTR path, ITaskFolder** folder) override {
        if (!folder) return E_POINTER;
        *folder = nullptr;
        if (!connected_) return SCHED_E_SERVICE_NOT_CONNECTED;
        // The root folder is the only one there is; any other path, null included, is reported as
        // not found.
        if (!path || std::u16string_view(path) != u"\\") return HRESULT_FILE_NOT_FOUND;
        *folder = new RootFolder();
        return S_OK;
    }
    HRESULT NewTask(DWORD flags, ITaskDefinition** definition) override {
        if (!definition) return E_POINTER;
        *definition = nullptr;
        if (!connected_) return SCHED_E_SERVICE_NOT_CONNECTED;
        if (flags != 0) return E_INVALIDARG;
        *definition = new Definition(defaultDefinition());
        return S_OK;
    }

private:
    // Set only by a successful Connect; until then GetFolder and NewTask return
    // SCHED_E_SERVICE_NOT_CONNECTED. A later failed Connect does not clear it.
    bool connected_ = false;
};

}  // namespace

// Passing 0 cancels a failure that has not been used yet. The setting is shared by all TaskService
// objects in the process.
void failNextTaskServiceConnect(HRESULT hr) { gFailNextConnect.store(hr); }

namespace audio_detail {
// Each call makes a new service object that starts unconnected, so the caller must call Connect on
// it first.
HRESULT createTaskService(REFIID iid, void** object) { return handOut(new TaskService(), iid, object); }
}  // namespace audio_detail

}  // namespace kova::platform
