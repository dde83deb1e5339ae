/*
 * Keeps the service side of the process in one shared, mutex-guarded state: the registered control
 * handler and the statuses reported through it. A service registers its handler first, gets the
 * fixed token back, and passes that token with each status. Tests send controls to the handler,
 * read back what was reported, and reset the state between cases.
 */
#include "kova/platform/system/services.h"

#include <mutex>

namespace kova::platform {

namespace {

struct ServiceState {
    std::mutex mutex;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    SERVICE_STATUS last{};
    std::vector<SERVICE_STATUS> reported;
};

ServiceState& serviceState() {
    // Allocated once and not freed, so it stays usable while other statics are destroyed at exit.
    static auto* s = new ServiceState();
    return *s;
}

// One service per process: the handle is a fixed token.
SERVICE_STATUS_HANDLE serviceHandle() {
    // Only the address matters: it is non-null, unique in the process, and what SetServiceStatus
    // compares against.
    static int token = 0;
    return &token;
}

}  // namespace

// Does not run the service main: a valid table gets the error Windows gives a program that was not
// started by the service manager.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
    if (!serviceTable || !serviceTable[0].lpServiceName || !serviceTable[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                     void* context) {
    if (!serviceName || !*serviceName || !handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ServiceState& s = serviceState();
    std::lock_guard lock(s.mutex);
    // A later registration replaces the earlier handler and context together.
    s.handler = handler;
    s.context = context;
    return serviceHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
    if (handle != serviceHandle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ServiceState& s = serviceState();
    std::lock_guard lock(s.mutex);
    s.last = *status;
    // The full history is kept beside the latest status, so passing states such as a pending start
    // can be checked too.
    s.reported.push_back(*status);
    return TRUE;
}

SERVICE_STATUS lastReportedServiceStatus() {
    ServiceState& s = serviceState();
    std::lock_guard lock(s.mutex);
    return s.last;
}

std::vector<SERVICE_STATUS> reportedServiceStatuses() {
    ServiceState& s = serviceState();
    std::lock_guard lock(s.mutex);
    return s.reported;
}

DWORD sendServiceControlForTesting(DWORD control) {
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    {
        ServiceState& s = serviceState();
        std::lock_guard lock(s.mutex);
        handler = s.handler;
        context = s.context;
    }
    // Called without the lock: the handler reports its status through SetServiceStatus.
    return handler ? handler(control, 0, nullptr, context) : ERROR_CALL_NOT_IMPLEMENTED;
}

void resetServiceStateForTesting() {
    ServiceState& s = serviceState();
    std::lock_guard lock(s.mutex);
    s.handler = nullptr;
    s.context = nullptr;
    s.last = SERVICE_STATUS{};
    s.reported.clear();
}

}  // namespace kova::platform
