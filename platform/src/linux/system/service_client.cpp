// The client side of the world's service control manager: opening it and starting services.
#include <fstream>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "kova/platform/system/services.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {
namespace {

struct ScHandle {
    // True for handles from OpenSCManagerW, whose name stays empty; false for service handles.
    // Each call checks it, so one kind cannot stand in for the other.
    bool manager = false;
    std::u16string name;
};

std::mutex& serviceHandlesLock() {
    static std::mutex m;
    return m;
}
// Holds the handles now open. Callers take serviceHandlesLock() before touching the set.
std::set<ScHandle*>& handles() {
    static std::set<ScHandle*> s;
    return s;
}

// Looks the pointer up by value before anything reads through it, so a handle that was closed or
// did not come from track() gives null.
ScHandle* lookup(SC_HANDLE handle) {
    std::lock_guard lock(serviceHandlesLock());
    auto* h = static_cast<ScHandle*>(handle);
    return handles().count(h) ? h : nullptr;
}

SC_HANDLE track(ScHandle* h) {
    std::lock_guard lock(serviceHandlesLock());
    handles().insert(h);
    return h;
}

// Searches the "scm" policy for a line of the form "<call> error <number>" and takes the first
// match. With the line "start error 5", policyFails("start", error) sets error to 5 and returns
// true. Lines that do not parse are skipped, and error is left alone when nothing matches.
bool policyFails(const char* call, DWORD& error) {
    std::istringstream lines(worldPolicy("scm"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string verb, word;
        unsigned long long value = 0;
        if ((words >> verb >> word >> value) && verb == call && word == "error") {
            error = static_cast<DWORD>(value);
            return true;
        }
    }
    return false;
}

// The file's existence is the whole state: present means stopped, absent means running.
std::string stoppedMarker(const std::u16string& name) { return worldPath("scm/stopped/" + narrow(name)); }

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    (void)databaseName;
    (void)desiredAccess;
    if (machineName != nullptr && machineName[0] != 0) {
        SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE: no other machine is reachable
        return nullptr;
    }
    DWORD error = 0;
    if (policyFails("open-manager", error)) {
        SetLastError(error);
        return nullptr;
    }
    return track(new ScHandle{true, {}});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    (void)desiredAccess;
    const ScHandle* m = lookup(manager);
    if (m == nullptr || !m->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The name is checked just for being non-empty; whether such a service exists is not looked
    // up.
    if (serviceName == nullptr || serviceName[0] == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    DWORD error = 0;
    if (policyFails("open-service", error)) {
        SetLastError(error);
        return nullptr;
    }
    return track(new ScHandle{false, serviceName});
}

BOOL StartServiceW(SC_HANDLE service, DWORD argumentCount, LPCWSTR* arguments) {
    (void)argumentCount;
    (void)arguments;
    const ScHandle* s = lookup(service);
    if (s == nullptr || s->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD error = 0;
    if (policyFails("start", error)) {
        SetLastError(error);
        return FALSE;
    }
    if (!ensureWorldDir("scm")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        // The start is logged before the marker is examined, so a request for a service that
        // already runs is recorded too. The enclosing block closes the stream before the marker
        // goes.
        std::ofstream out(worldPath("scm/starts"), std::ios::app | std::ios::binary);
        out << narrow(s->name) << '\n';
    }
    std::error_code ec;
    // remove() returns true only if it deleted a marker, that is, if the service was stopped. A
    // second start finds no marker and gets ERROR_SERVICE_ALREADY_RUNNING.
    if (std::filesystem::remove(stoppedMarker(s->name), ec)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard lock(serviceHandlesLock());
    auto* h = static_cast<ScHandle*>(handle);
    // Erasing first proves the handle is still open, so closing it twice yields
    // ERROR_INVALID_HANDLE instead of a second delete.
    if (handles().erase(h) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete h;
    return TRUE;
}

void stopServiceForTesting(const std::u16string& name) {
    if (!ensureWorldDir("scm/stopped")) return;
    std::ofstream(stoppedMarker(name)) << "stopped\n";
}

bool serviceStoppedForTesting(const std::u16string& name) {
    std::error_code ec;
    return std::filesystem::exists(stoppedMarker(name), ec);
}

// Returns the logged names oldest first, repeats included, or an empty list if no start was
// logged.
std::vector<std::u16string> serviceStartsForTesting() {
    std::vector<std::u16string> starts;
    std::ifstream in(worldPath("scm/starts"));
    std::string line;
    while (std::getline(in, line)) starts.push_back(widen(line));
    return starts;
}

}  // namespace kova::platform
