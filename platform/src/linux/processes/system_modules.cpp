/*
 * Stands in for a few Windows system modules with functions built in here. A name becomes a handle
 * through LoadLibraryW or builtinModuleHandle, and builtinExport turns that handle and an export
 * name into a function pointer. Knobs set through system_modules_host change or remove the
 * answers, while loads, activation requests and interface queries are noted in a record that can
 * be read back. Knobs and record share one mutex, and readers take copies instead of holding it.
 */
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "system/com_object.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "files/nt_files_internal.h"
#include "kova/platform/registry/registry_security.h"
#include "processes/system_modules_internal.h"

namespace kova::platform {

namespace {

constexpr HRESULT kClassNotAvailable = static_cast<HRESULT>(0x80040111u);
constexpr char16_t kAudioPolicyClass[] = u"Windows.Media.Internal.AudioPolicyConfig";

// Distinct addresses serve as the modules' handles.
char gNtdll;
char gAudioSes;
char gUser32;

// Guards gKnobs and gRecord. It is not recursive, so code that holds it must not call
// systemKnobs() or recordSystemEvent().
std::mutex gModulesMutex;
system_modules_host::Knobs gKnobs;
std::vector<std::string> gRecord;

// The world's policy "ntdll-hidden" names exports of ntdll.dll (separated by blanks) that
// GetProcAddress does not find, for programs run in the world.
bool hiddenByWorld(const char* name) {
    const std::string hidden = worldPolicy("ntdll-hidden");
    const std::string wanted(name);
    for (std::size_t start = 0; start < hidden.size();) {
        std::size_t end = hidden.find(' ', start);
        if (end == std::string::npos) end = hidden.size();
        // Whole names only: "NtDelete" does not match the entry "NtDeleteKey".
        if (hidden.compare(start, end - start, wanted) == 0 && end - start == wanted.size()) return true;
        start = end + 1;
    }
    return false;
}

// Ignores case for A to Z only and compares the entire string, so "NTDLL.DLL" matches "ntdll.dll"
// but a name with a directory in front does not. `name` must not be null.
bool sameModuleName(LPCWSTR name, std::u16string_view wanted) {
    std::u16string_view given(name);
    if (given.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < given.size(); ++i) {
        char16_t a = given[i], b = wanted[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

NTSTATUS builtinRtlGetVersion(RTL_OSVERSIONINFOW* info) {
    const system_modules_host::Knobs knobs = detail::systemKnobs();
    // A status set by the knob is returned before the argument is looked at, so `info` stays
    // untouched.
    if (knobs.rtlGetVersionStatus != 0) return knobs.rtlGetVersionStatus;
    // The caller has to fill in the structure's size before the call, as on Windows.
    if (!info || info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW)) return static_cast<NTSTATUS>(0xC000000Du);
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = detail::configuredBuild();
    info->dwPlatformId = 2;
    info->szCSDVersion[0] = 0;
    return 0;
}

// The parent as it was when this process started: once the parent ends, Linux names the
// reaper, where Windows keeps the creator's id.
DWORD gParentAtStart = 0;
// Runs before main. gParentAtStart has a constant initializer, so no later initialization
// overwrites the value stored here.
[[gnu::constructor]] void rememberParent() { gParentAtStart = static_cast<DWORD>(::getppid()); }

// Field 4 of /proc/<pid>/stat, after the parenthesised name (which may hold anything).
DWORD parentOfOtherProcess(DWORD pid) {
    // Read with getline: a process that ends between the open and the read fails the read
    // (ESRCH), which a stream iterator would throw and getline only reports.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // Searches from the end because the name may itself contain ')': in "42 (a) b) S 7" the text
    // after the last one is " S 7", which gives parent 7. Text that does not parse gives 0.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    unsigned long parent = 0;
    return std::sscanf(text.c_str() + close + 1, " %c %lu", &state, &parent) == 2 ? static_cast<DWORD>(parent) : 0;
}

// Serves the basic information class alone, and the length must match its structure exactly.
// `returnLength` is optional and is set only on success.
NTSTATUS builtinNtQueryInformationProcess(HANDLE process, ULONG infoClass, void* info, ULONG length, ULONG* returnLength) {
    if (infoClass != ProcessBasicInformation) return static_cast<NTSTATUS>(0xC0000003u);
    if (length != sizeof(PROCESS_BASIC_INFORMATION) || info == nullptr) return static_cast<NTSTATUS>(0xC0000004u);
    const DWORD pid = GetProcessId(process);
    if (pid == 0) return static_cast<NTSTATUS>(0xC0000008u);
    PROCESS_BASIC_INFORMATION basic{};
    basic.ExitStatus = 259;  // STATUS_PENDING while it runs
    basic.UniqueProcessId = pid;
    basic.InheritedFromUniqueProcessId = pid == GetCurrentProcessId() ? gParentAtStart : parentOfOtherProcess(pid);
    std::memcpy(info, &basic, sizeof basic);
    if (returnLength) *returnLength = sizeof basic;
    return 0;
}

// Answers for IUnknown itself and passes other interface ids to queryPolicyFactory, which hands
// out the result of createPolicyConfig() and not this object.
class PolicyFactory final : public audio_detail::ComObject<IUnknown> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<IUnknown*>(this);
            return S_OK;
        }
        return detail::queryPolicyFactory(iid, object);
    }
};

HRESULT builtinDllGetActivationFactory(HSTRING classId, IUnknown** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // Noted before the delay and the class check, so refused requests appear in the record too.
    detail::recordSystemEvent("DllGetActivationFactory");
    // systemKnobs() has released the mutex by the time Sleep starts, so a long delay does not
    // block other threads.
    if (const DWORD delay = detail::systemKnobs().activationDelayMs) Sleep(delay);
    if (std::u16string_view(WindowsGetStringRawBuffer(classId, nullptr)) != kAudioPolicyClass) return kClassNotAvailable;
    // Lets a caller meet success together with a null factory.
    if (detail::systemKnobs().factoryNull) return S_OK;
    *factory = new PolicyFactory();
    return S_OK;
}

// The small-icon size at 96 DPI is 16 and scales with the DPI, unless a knob says otherwise.
int builtinGetSystemMetricsForDpi(int index, UINT dpi) {
    constexpr int kSmallIconWidth = 49;
    if (index != kSmallIconWidth) return 0;
    if (const int knob = detail::systemKnobs().smallIconSize) return knob;
    // Multiplying first keeps the precision, and the result is rounded down: 144 DPI gives 2304 /
    // 96 = 24, and 100 DPI gives 16.
    return static_cast<int>(16u * dpi / 96u);
}

UINT builtinGetDpiForSystem() {
    const UINT knob = detail::systemKnobs().systemDpi;
    return knob != 0 ? knob : 96;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Recorded before the lookup, so failed loads are listed as well.
    detail::recordSystemEvent("load " + narrow(fileName));
    if (HMODULE loaded = detail::builtinModuleHandle(fileName)) return loaded;
    // This module is known here and not to builtinModuleHandle, so looking up its handle there
    // gives null even after a load.
    if (sameModuleName(fileName, u"AudioSes.dll") && !detail::systemKnobs().audioSesMissing) return &gAudioSes;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

namespace detail {

// The handles are addresses of static variables, so there is nothing to unload and they stay valid
// after this call.
BOOL freeBuiltinModule(HMODULE module) {
    if (module == &gAudioSes) recordSystemEvent("free AudioSes.dll");
    return TRUE;
}

HMODULE builtinModuleHandle(LPCWSTR name) {
    if (sameModuleName(name, u"ntdll.dll") || sameModuleName(name, u"ntdll")) return &gNtdll;
    if (sameModuleName(name, u"user32.dll") || sameModuleName(name, u"user32")) return &gUser32;
    return nullptr;
}

bool isBuiltinModule(HMODULE module) { return module == &gNtdll || module == &gAudioSes || module == &gUser32; }

FARPROC builtinExport(HMODULE module, const char* name) {
    // One copy serves the whole lookup, so a concurrent setKnobs cannot mix old and new settings
    // within it.
    const system_modules_host::Knobs knobs = systemKnobs();
    FARPROC found = nullptr;
    if (module == &gNtdll && std::strcmp(name, "RtlGetVersion") == 0 && !knobs.rtlGetVersionMissing)
        found = reinterpret_cast<FARPROC>(&builtinRtlGetVersion);
    if (module == &gNtdll && std::strcmp(name, "NtCreateFile") == 0 && !knobs.ntCreateFileMissing)
        found = reinterpret_cast<FARPROC>(&builtinNtCreateFile);
    if (module == &gNtdll && std::strcmp(name, "RtlNtStatusToDosError") == 0 && !knobs.rtlNtStatusToDosErrorMissing)
        found = reinterpret_cast<FARPROC>(&builtinRtlNtStatusToDosError);
    if (module == &gNtdll && std::strcmp(name, "NtDeleteKey") == 0)
        found = reinterpret_cast<FARPROC>(&builtinNtDeleteKey);
    if (module == &gNtdll && std::strcmp(name, "NtQueryInformationProcess") == 0 && !knobs.ntQueryInformationProcessMissing)
        found = reinterpret_cast<FARPROC>(&builtinNtQueryInformationProcess);
    // Placed after the last ntdll entry so that it covers them all, and before the other modules,
    // which the world's policy does not affect.
    if (module == &gNtdll && found && hiddenByWorld(name)) found = nullptr;
    if (module == &gAudioSes && std::strcmp(name, "DllGetActivationFactory") == 0 && !knobs.factoryExportMissing)
        found = reinterpret_cast<FARPROC>(&builtinDllGetActivationFactory);
    if (module == &gUser32 && !knobs.user32MetricsMissing) {
        if (std::strcmp(name, "GetSystemMetricsForDpi") == 0) found = reinterpret_cast<FARPROC>(&builtinGetSystemMetricsForDpi);
        if (std::strcmp(name, "GetDpiForSystem") == 0) found = reinterpret_cast<FARPROC>(&builtinGetDpiForSystem);
    }
    if (!found) SetLastError(ERROR_PROC_NOT_FOUND);
    return found;
}

void recordSystemEvent(std::string line) {
    std::lock_guard lock(gModulesMutex);
    gRecord.push_back(std::move(line));
}

system_modules_host::Knobs systemKnobs() {
    std::lock_guard lock(gModulesMutex);
    return gKnobs;
}

// The knob wins, then the world's version file, then the default. A file holding "10.0.19045"
// gives 19045; one that does not have the form of three numbers with dots between them is ignored.
DWORD configuredBuild() {
    const DWORD knob = systemKnobs().build;
    if (knob != 0) return knob;
    std::ifstream in(worldPath("policy/os-version"));
    unsigned major = 0, minor = 0, build = 0;
    char dot1 = 0, dot2 = 0;
    if (in >> major >> dot1 >> minor >> dot2 >> build && dot1 == '.' && dot2 == '.') return build;
    return 22631;
}

HRESULT queryPolicyFactory(REFIID iid, void** object) {
    *object = nullptr;
    recordSystemEvent("qi " + guidString(iid));
    std::vector<GUID> answered = systemKnobs().answeredIids;
    // An empty list means that the build decides: 21390 and above accept the newer interface id, a
    // lower one such as 19045 the older. A list set by the knob replaces this choice altogether.
    if (answered.empty())
        answered.push_back(configuredBuild() >= 21390 ? IID_IAudioPolicyConfigNewer : IID_IAudioPolicyConfigOlder);
    for (const GUID& accepted : answered) {
        if (iid == accepted) {
            *object = createPolicyConfig();
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

}  // namespace detail

namespace system_modules_host {

// Replaces the whole set, so a field the caller leaves at its default also returns to that
// default.
void setKnobs(const Knobs& knobs) {
    std::lock_guard lock(gModulesMutex);
    gKnobs = knobs;
}

// Knobs and record are cleared under one lock, so no other thread sees the one reset without the
// other.
void reset() {
    std::lock_guard lock(gModulesMutex);
    gKnobs = {};
    gRecord.clear();
}

// Returns a copy, which later events do not change.
std::vector<std::string> record() {
    std::lock_guard lock(gModulesMutex);
    return gRecord;
}

}  // namespace system_modules_host

}  // namespace kova::platform
