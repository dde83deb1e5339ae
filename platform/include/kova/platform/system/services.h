// The service-process side of the service control manager, and the client side that opens the
// manager and starts a service.
// This machine has no service control manager: the dispatcher always reports that it
// could not connect, which is what a program started from a command line sees on
// Windows. The status a service reports is kept for tests.
#pragma once

#include <string>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform {

using SERVICE_STATUS_HANDLE = void*;
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Always FALSE with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063): no service control
// manager started this process. A null or empty table → FALSE, 87.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);

// Registers the control handler of a service of this process; the handle takes the
// service's status reports. Null name or handler → NULL, 87.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                     void* context);

// Unknown handle → FALSE, 6; null status → FALSE, 87.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// Test hooks: the last status and every status reported (oldest first) since the last
// reset; delivering a control to the registered handler as the manager would.
SERVICE_STATUS lastReportedServiceStatus();
std::vector<SERVICE_STATUS> reportedServiceStatuses();
DWORD sendServiceControlForTesting(DWORD control);
void resetServiceStateForTesting();

// The client side. The world's manager knows every service name; a start is recorded (one
// line "<name>" appended to "scm/starts" of the world) and ends a stop that a test asked for
// (the marker "scm/stopped/<name>"): a stopped audio service runs again once started.
// Knob, the world's policy "scm" (first line): "open-manager error <n>", "open-service error
// <n>", "start error <n>" make that call fail with error n (a start that fails records
// nothing); a running service's start fails with ERROR_SERVICE_ALREADY_RUNNING, recorded all
// the same.
using SC_HANDLE = void*;
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL StartServiceW(SC_HANDLE service, DWORD argumentCount, LPCWSTR* arguments);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Test side of the world's manager.
void stopServiceForTesting(const std::u16string& name);
bool serviceStoppedForTesting(const std::u16string& name);
std::vector<std::u16string> serviceStartsForTesting();

}  // namespace kova::platform
