// The development build's console mode and legacy service.
#include <xmmintrin.h>

#include <cstdio>

#include "engine/process/engine_log.h"
#include "engine/process/entry/launch_modes.h"
#include "kova/platform/system/services.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

// Bit 15 (0x8000) turns denormal results into zero and bit 6 (0x0040) treats denormal inputs as
// zero, which avoids the slow handling of such tiny values.
constexpr unsigned kFlushToZeroAndDenormalsAreZero = 0x8040;

p::SERVICE_STATUS_HANDLE serviceStatusHandle = nullptr;
p::SERVICE_STATUS serviceStatus{};

// Fills the whole structure on each call, so nothing from an earlier state lingers. The service
// exit code counts only when win32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR.
void reportServiceStatus(p::DWORD state, p::DWORD win32ExitCode, p::DWORD serviceExitCode, p::DWORD checkPoint,
                         p::DWORD waitHint) {
    serviceStatus.dwServiceType = p::SERVICE_WIN32_OWN_PROCESS;
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwControlsAccepted = p::SERVICE_ACCEPT_STOP | p::SERVICE_ACCEPT_SHUTDOWN;
    serviceStatus.dwWin32ExitCode = win32ExitCode;
    serviceStatus.dwServiceSpecificExitCode = serviceExitCode;
    serviceStatus.dwCheckPoint = checkPoint;
    serviceStatus.dwWaitHint = waitHint;
    p::SetServiceStatus(serviceStatusHandle, &serviceStatus);
}

}  // namespace

// The control handler is registered first because no status can be reported without its handle.
// After that, each path out reports SERVICE_STOPPED. The thread sleeps on the stop event while the
// engine runs, and the engine is stopped here, not in the handler.
void serviceMain(p::DWORD, p::LPWSTR*) {
    serviceStatusHandle = p::RegisterServiceCtrlHandlerExW(u"KovaAudioEngine", serviceControlHandler, nullptr);
    if (!serviceStatusHandle) return;
    reportServiceStatus(p::SERVICE_START_PENDING, p::NO_ERROR, 0, 0, 0);
    // Exists before SERVICE_RUNNING is reported, so a stop control has something to signal.
    engineStopEvent() = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    if (!engineStopEvent()) {
        reportServiceStatus(p::SERVICE_STOPPED, p::GetLastError(), 0, 0, 0);
        return;
    }
    if (!engineInstance()->start()) {
        reportServiceStatus(p::SERVICE_STOPPED, p::ERROR_SERVICE_SPECIFIC_ERROR, 1, 0, 0);
        p::CloseHandle(engineStopEvent());
        engineStopEvent() = nullptr;
        return;
    }
    reportServiceStatus(p::SERVICE_RUNNING, p::NO_ERROR, 0, 0, 0);
    p::WaitForSingleObject(engineStopEvent(), p::INFINITE);
    // Check point 2 follows the 1 sent by the control handler; a rising number tells the service
    // manager that the stop is progressing. The hint allows 30 s.
    reportServiceStatus(p::SERVICE_STOP_PENDING, p::NO_ERROR, 0, 2, 30000);
    engineInstance()->stop();
    p::CloseHandle(engineStopEvent());
    engineStopEvent() = nullptr;
    reportServiceStatus(p::SERVICE_STOPPED, p::NO_ERROR, 0, 0, 0);
    terminateNow(0);
}

// MXCSR belongs to the thread, so this affects only the caller. The OR keeps its other bits, such
// as the rounding mode.
void enableFlushToZero() { _mm_setcsr(_mm_getcsr() | kFlushToZeroAndDenormalsAreZero); }

int runConsoleMode() {
    logWide(u"KOVA Audio Engine \u2014 console mode\n");
    logWide(u"Press Ctrl+C to stop.\n\n");
    enableFlushToZero();
    if (!engineInstance()->start()) {
        logWide(u"ERROR: Failed to start engine.\n");
        return 1;
    }
    logWide(u"Engine running. Press Enter to stop...\n");
    // Blocks until Enter or the end of the input.
    std::getchar();
    engineInstance()->stop();
    logWide(u"Engine stopped.\n");
    terminateNow(0);
}

// Only reports and signals, because the service manager expects a quick return; the slow engine
// stop is left to serviceMain, which the event wakes.
p::DWORD serviceControlHandler(p::DWORD control, p::DWORD, void*, void*) {
    switch (control) {
        case p::SERVICE_CONTROL_STOP:
        case p::SERVICE_CONTROL_SHUTDOWN:
            reportServiceStatus(p::SERVICE_STOP_PENDING, p::NO_ERROR, 0, 1, 30000);
            if (engineStopEvent()) p::SetEvent(engineStopEvent());
            return p::NO_ERROR;
        case p::SERVICE_CONTROL_INTERROGATE: return p::NO_ERROR;
        default: return p::ERROR_CALL_NOT_IMPLEMENTED;
    }
}

int runServiceMode() {
    // A writable array, since the service table takes a non-const string pointer.
    static char16_t serviceName[] = u"KovaAudioEngine";
    p::SERVICE_TABLE_ENTRYW table[] = {{serviceName, serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped. It fails when the program was not launched by the
    // service manager, as from a command prompt, and the usage text is then printed.
    if (p::StartServiceCtrlDispatcherW(table)) return 0;
    attachParentConsole();
    logWide(u"KOVA Audio Engine\n");
    logWide(u"Usage: kova_engine.exe [--background | --stop | --driver-probe | --console]\n");
    logWide(u"  --background Run as the per-user background engine (shipping mode)\n");
    logWide(u"  --stop       Stop the running background engine in this session\n");
    logWide(u"  --driver-probe Verify standard-user access to all driver cables\n");
    logWide(u"  --console    Unprovisioned development builds only\n");
    logWide(u"  (no args)    Development Windows service (legacy/test rigs)\n");
    return 1;
}

}  // namespace kova
