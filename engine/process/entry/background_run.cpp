// The product's background mode: the one engine of the machine, bound to the console's
// session, supervised four times a second until it is told to stop or must be restarted.
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/driver/shared_fields.h"
#include "engine/process/engine_crash_filter.h"
#include "engine/process/engine_log.h"
#include "engine/process/entry/launch_modes.h"
#include "engine/process/entry/logon_session_runtime.h"
#include "engine/process/entry/startup_guards.h"
#include "engine/process/maintenance_check.h"
#include "kova/platform/processes/console_session.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/faults/faults.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/session.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "kova/platform/processes/thread_priority.h"
#include "kova/platform/windows/windowing.h"

#include <system_error>
#include <thread>

namespace kova {

namespace p = kova::platform;

namespace {

// Longest wait for another engine to release the singleton. It is used only on the second attempt,
// since the first asks with a zero wait.
constexpr p::DWORD kHandOffWaitMs = 15000;
// Upper bound on how late the loop notices the maintenance marker, a lost console session or dead
// mappings. A stop event ends the wait at once.
constexpr p::DWORD kSupervisionMs = 250;
// How often a restarted driver is tried while the engine waits for its new instance.
constexpr p::DWORD kDriverReopenPollMs = 50;
constexpr p::DWORD kStoppedWaitMs = 15000;
// Bounds the whole teardown before a restart, and is also the default and ceiling for the step
// watchdog.
constexpr p::DWORD kRestartTeardownMs = 60000;

// Tells the console handler and the shutdown window that the engine has stopped, so they may let
// the session end. It is manual-reset, so one SetEvent releases both. While it is null they skip
// the wait.
p::HANDLE gStoppedEvent = nullptr;

// Windows calls this on a thread of its own, and for close, logoff and shutdown it may end the
// process as soon as the handler returns. So the handler signals the stop and then blocks until
// runBackground reports the engine stopped, or 15 s pass.
p::BOOL consoleCtrlHandler(p::DWORD type) {
    switch (type) {
        case p::CTRL_C_EVENT:
        case p::CTRL_BREAK_EVENT:
        case p::CTRL_CLOSE_EVENT:
        case p::CTRL_LOGOFF_EVENT:
        case p::CTRL_SHUTDOWN_EVENT:
            if (p::HANDLE stop = engineStopEvent()) p::SetEvent(stop);
            if (gStoppedEvent) p::WaitForSingleObject(gStoppedEvent, kStoppedWaitMs);
            return p::TRUE;
        default: return p::FALSE;
    }
}

// Holds the end of the session while the engine saves, at most 15 s; never vetoes it.
p::LRESULT shutdownWindowProc(p::HWND window, p::UINT message, p::WPARAM wParam, p::LPARAM lParam) {
    if (message == p::WM_QUERYENDSESSION) {
        // The reason is shown to the user while the session waits. WM_ENDSESSION removes it again,
        // whether or not the session really ends.
        p::ShutdownBlockReasonCreate(window, u"Saving audio session state");
        return p::TRUE;
    }
    if (message == p::WM_ENDSESSION) {
        // wParam is zero when the end of the session was cancelled; the engine then keeps running
        // and only the block reason is dropped.
        if (wParam) {
            if (p::HANDLE stop = engineStopEvent()) p::SetEvent(stop);
            if (gStoppedEvent) p::WaitForSingleObject(gStoppedEvent, kStoppedWaitMs);
        }
        p::ShutdownBlockReasonDestroy(window);
        return 0;
    }
    return p::DefWindowProcW(window, message, wParam, lParam);
}

// A window's messages go to the thread that created it, so creation and message loop share this
// thread. The window is never shown, but it has no parent and is therefore top-level: a
// message-only window would not receive the session-end broadcasts.
int shutdownWindowThread() {
    p::WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = shutdownWindowProc;
    windowClass.hInstance = p::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = u"KovaEngineShutdownWnd";
    if (!p::RegisterClassW(&windowClass)) return 1;
    p::HWND window = p::CreateWindowExW(0, u"KovaEngineShutdownWnd", u"KOVA Audio Engine", 0, 0, 0, 0, 0, nullptr,
                                        nullptr, windowClass.hInstance, nullptr);
    if (!window) return 1;
    p::MSG message{};
    // GetMessageW gives 0 on WM_QUIT and -1 on an error; comparing with > 0 ends the loop on both.
    while (p::GetMessageW(&message, nullptr, 0, 0) > 0) {
        p::TranslateMessage(&message);
        p::DispatchMessageW(&message);
    }
    return 0;
}

// Meant for a state already known not to be Eligible, because Eligible would also give 1. Another
// session owning the console is a normal outcome (0); the remaining states count as failures (1).
int exitFor(session_policy::Eligibility e) { return e == session_policy::Eligibility::OtherSession ? 0 : 1; }

// Takes the handle by reference and nulls it, so a repeated close does nothing and code that tests
// the handle for null sees that it is gone.
void closeAndClear(p::HANDLE& handle) {
    if (handle) p::CloseHandle(handle);
    handle = nullptr;
}

// Unlike StepWatchdog this cannot be disarmed: once it returns true, the process must be gone
// within 60 s or it is ended with code 1. False means no thread could be started, and the caller
// must not risk a teardown that hangs.
bool armRestartTeardownWatchdog() {
    try {
        std::thread([] {
            p::Sleep(kRestartTeardownMs);
            p::TerminateProcess(p::GetCurrentProcess(), 1);
            p::RaiseFailFastException(nullptr, nullptr, 0);
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

// The step watchdog's bound: a minute, or a shorter one (at least a second) in
// KOVA_RESTART_WATCHDOG_MS, so that a test of a driver away for longer than the watchdog need
// not wait a minute out. Nothing makes it longer.
p::DWORD stepWatchdogMs() {
    char16_t text[16] = {};
    const p::DWORD length = p::GetEnvironmentVariableW(u"KOVA_RESTART_WATCHDOG_MS", text, 16);
    // 0 means unset or empty. A value that does not fit is reported as the size it needs, so 16 or
    // more means the buffer holds no usable text.
    if (length == 0 || length >= 16) return kRestartTeardownMs;
    p::DWORD value = 0;
    for (p::DWORD i = 0; i < length; ++i) {
        // Testing the value before the multiplication keeps it from overflowing: it is at most
        // 60000 here, so the next step gives at most 600009. "700000" is refused at its sixth
        // digit, when the value is already 70000; "5000" passes and gives 5000.
        if (text[i] < u'0' || text[i] > u'9' || value > kRestartTeardownMs) return kRestartTeardownMs;
        value = value * 10 + static_cast<p::DWORD>(text[i] - u'0');
    }
    if (value < 1000 || value >= kRestartTeardownMs) return kRestartTeardownMs;
    logWide(u"The restart watchdog is %lu ms (KOVA_RESTART_WATCHDOG_MS).\n", value);
    return value;
}

// The restart watchdog for one step that must not hang: armed, it ends the process with the
// exit code that asks for a restart unless the step disarms it within its bound (60 s).
class StepWatchdog {
public:
    // False when it could not be armed.
    bool arm(const char16_t* step) {
        // Read once, on the first arm in the process; later changes to the variable have no
        // effect. Being static, it can be used by the detached thread without a capture.
        static const p::DWORD bound = stepWatchdogMs();
        disarm_ = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
        if (!disarm_) return false;
        try {
            // The thread gets its own copy of the handle and owns it from here on, so it does not
            // depend on this object's lifetime. The step text is captured as a pointer and must
            // outlive the thread, as a string literal does.
            std::thread([disarm = disarm_, step] {
                if (p::WaitForSingleObject(disarm, bound) != p::WAIT_OBJECT_0) {
                    logWide(u"FATAL: the engine's %ls did not finish within %lu ms; ending the process for supervised "
                            u"restart.\n",
                            step, bound);
                    p::TerminateProcess(p::GetCurrentProcess(), 1);
                    p::RaiseFailFastException(nullptr, nullptr, 0);
                }
                p::CloseHandle(disarm);
            }).detach();
        } catch (...) {
            // No thread exists to close the event, so it is closed here.
            closeAndClear(disarm_);
            return false;
        }
        return true;
    }
    // The thread closes the event once it saw it.
    void disarm() {
        // Only signals and forgets the handle. Closing it here could pull the event from under the
        // waiting thread. With no handle the call does nothing, so the destructor may follow an
        // explicit disarm, and the object can be armed again.
        if (disarm_) p::SetEvent(disarm_);
        disarm_ = nullptr;
    }
    ~StepWatchdog() { disarm(); }

private:
    p::HANDLE disarm_ = nullptr;
};

}  // namespace

// True only while the engine runs and each cable's header still carries the expected magic, ABI
// version and its own index. The index check also catches a header that belongs to another cable.
// The supervision loop polls this to notice a driver restart, and reopenRestartedDriver uses it to
// confirm the new start.
bool engineMappingsValid() {
    Engine::Impl* impl = engineInstance()->impl();
    if (!impl->running.load() || !impl->driver) return false;
    for (std::uint32_t cable = 0; cable < kCableCount; ++cable) {
        const CableMapping& m = impl->driver->mapping(cable);
        if (!m.header) return false;
        if (SharedFields::load(m.header->magic) != kCableMagic || SharedFields::load(m.header->abiVersion) != kCableAbiVersion ||
            SharedFields::load(m.header->cable) != cable) {
            return false;
        }
    }
    return true;
}

namespace {

// Reopened lets supervision go on, Stopped leads to an orderly exit with code 0, and Failed leads
// to a teardown under the watchdog and exit code 1.
enum class DriverReopen : std::uint8_t { Reopened, Stopped, Failed };

// A driver restart (a hot activation, an update, Device Manager's disable and enable) leaves
// this engine's mappings dead. Nothing else brings the cables back when no KOVA runs, and the
// logon task's restarts are a minute apart and few: the engine stops in order, waits for the
// driver's new instance and starts on it again in this process, however often it restarts.
DriverReopen reopenRestartedDriver(SessionRuntime& runtime) {
    using session_policy::Eligibility;
    logWide(u"Driver mappings were invalidated (the driver restarted); reopening its new instance in this process.\n");
    const p::ULONGLONG started = p::GetTickCount64();
    // A stop or start that hangs still ends the process; the wait for the driver between them
    // is not bounded.
    StepWatchdog watchdog;
    // On failure the engine has not been stopped yet; the caller does that after arming the
    // teardown watchdog.
    if (!watchdog.arm(u"stop for the restarted driver")) return DriverReopen::Failed;
    runtime.stopIfStarted();
    watchdog.disarm();
    // Zero timeout, so this only looks. The stop event is manual-reset, so looking does not use up
    // the signal and the supervision code still sees it.
    const auto stopping = [] {
        return p::WaitForSingleObject(engineStopEvent(), 0) == p::WAIT_OBJECT_0 || isMaintenanceHeld(true);
    };
    // A driver that stays away is waited for as long as this engine may run.
    while (!waitForDriverReady(kDriverReopenPollMs)) {
        // Each failed try for the driver is followed by this check, so a stop, maintenance or a
        // console switch ends the otherwise endless wait.
        if (stopping() || runtime.eligibility() != Eligibility::Eligible) return DriverReopen::Stopped;
    }
    // Repeated because the loop body does not run after the try that succeeds. Without it, a stop
    // that came during that last try would be followed by a full engine start.
    if (stopping() || runtime.eligibility() != Eligibility::Eligible) return DriverReopen::Stopped;
    if (!watchdog.arm(u"start on the restarted driver")) return DriverReopen::Failed;
    const bool startedAgain = runtime.start();
    // Disarmed before the result is looked at, since a start that fails in time is handled by the
    // caller and is not a hang.
    watchdog.disarm();
    if (!startedAgain) {
        logWide(u"ERROR: the engine did not start on the restarted driver.\n");
        return DriverReopen::Failed;
    }
    // runtime.start only calls the engine and leaves this flag alone. The supervision loop ends
    // the run if it finds the flag false.
    runtime.started = true;
    // Mappings that are no better on the driver as it is now were damaged, not restarted.
    if (!engineMappingsValid()) return DriverReopen::Failed;
    logWide(u"Engine running again on the restarted driver (%llu ms after its mappings went).\n",
            p::GetTickCount64() - started);
    return DriverReopen::Reopened;
}

}  // namespace

// Passes a series of gates before the engine starts: console session, maintenance, singleton,
// token, stop event, driver. Several are asked again after a wait, because the answer may have
// changed meanwhile. Failures before the start return a code after releasing what was acquired;
// once a start has been tried, the process ends through terminateNow.
int runBackground() {
    using session_policy::Eligibility;
    p::DWORD sessionId = 0;
    const Eligibility entry = isActiveConsoleSession(&sessionId);
    if (entry != Eligibility::Eligible) return exitFor(entry);
    if (isMaintenanceHeld(false)) {
        const bool redirected = redirectLogToProcessFile();
        p::OutputDebugStringW(u"[KOVA] maintenance marker is active; engine startup deferred\n");
        if (redirected) {
            logWide(u"Maintenance marker is active; engine startup deferred (checked before the singleton hand-off "
                    u"wait so no duplicate sits image-mapped across the copy phase).\n");
            explainHeldMaintenance();
        }
        return 0;
    }

    p::HANDLE singleton = nullptr;
    std::u16string note;
    bool redirected = false;
    // The first try does not wait, so the usual start needs no separate log file. Only when the
    // singleton is held does the process redirect its log and wait.
    switch (acquireEngineSingleton(0, singleton)) {
        case SingletonResult::Failed: return 1;
        case SingletonResult::Acquired:
        case SingletonResult::AcquiredAbandoned: break;
        case SingletonResult::TimedOut: {
            redirected = redirectLogToProcessFile();
            p::OutputDebugStringW(u"[KOVA] engine singleton is held; waiting for hand-off\n");
            if (redirected) {
                logWide(u"[singleton] pid %lu: another engine holds the singleton; waiting up to %lu ms for it to "
                        u"finish stopping.\n",
                        p::GetCurrentProcessId(), kHandOffWaitMs);
            }
            switch (acquireEngineSingleton(kHandOffWaitMs, singleton)) {
                case SingletonResult::Acquired:
                    // Kept for later as well: it goes to the per-process file now and is repeated
                    // once the engine log is claimed, since the per-process file may then be
                    // deleted.
                    note = u"[singleton] the singleton was free by the time this process asked again; taking "
                           u"ownership.";
                    break;
                case SingletonResult::AcquiredAbandoned:
                    note = u"[singleton] previous owner's thread exited while still holding the singleton (its "
                           u"ordinary teardown or a crash - indistinguishable here); taking over.";
                    break;
                case SingletonResult::TimedOut:
                    logWide(u"[singleton] still held after %lu ms; a healthy engine is running, so this extra copy "
                            u"exits.\n",
                            kHandOffWaitMs);
                    p::OutputDebugStringW(u"[KOVA] engine singleton hand-off timed out; extra copy exiting\n");
                    // Code 0, because an engine that already owns the singleton makes this copy
                    // superfluous, not failed.
                    return 0;
                case SingletonResult::Failed:
                    logWide(u"ERROR: singleton wait failed: %lu\n", p::GetLastError());
                    return 1;
            }
            if (redirected) logWide(u"%ls\n", note.c_str());
            break;
        }
    }
    if (!singleton) return 1;

    // The hand-off wait can take 15 s, long enough for the console to pass to another session.
    const Eligibility afterSingleton = isActiveConsoleSession();
    if (afterSingleton != Eligibility::Eligible) {
        closeAndClear(singleton);
        return exitFor(afterSingleton);
    }
    // Claimed only after the singleton is owned, so a copy that is still waiting does not contend
    // for the log of the running engine.
    const bool claimed = claimEngineLog();
    p::SetUnhandledExceptionFilter(engineCrashFilter);
    logWide(u"KOVA Audio Engine - background mode (pid %lu, session %lu)\n", p::GetCurrentProcessId(), sessionId);
    if (!note.empty()) logWide(u"%ls\n", note.c_str());
    if (redirected && claimed) {
        // The per-process file, for example engine.4242.log for pid 4242, is dropped only if the
        // engine log was claimed.
        const std::u16string own =
            engineLogDirectory() + p::widen(p::formatNarrow("\\engine.%lu.log", p::GetCurrentProcessId()));
        p::DeleteFileW(own.c_str());
    }

    std::u16string refusal;
    p::DWORD tokenError = 0;
    if (!checkEngineToken(refusal, tokenError)) {
        logWide(u"FATAL: refusing unsafe --background token: %ls (error %lu). KOVA must run as the interactive "
                u"medium-integrity user.\n",
                refusal.c_str(), tokenError);
        closeAndClear(singleton);
        return 1;
    }
    if (isMaintenanceHeld(true)) {
        logWide(u"Maintenance marker is active; engine startup deferred.\n");
        closeAndClear(singleton);
        return 0;
    }
    engineStopEvent() = p::CreateEventW(nullptr, p::TRUE, p::FALSE, u"Local\\KovaAudioEngineStop");
    if (!engineStopEvent()) {
        logWide(u"ERROR: CreateEvent failed: %lu\n", p::GetLastError());
        closeAndClear(singleton);
        return 1;
    }
    // Created before the console handler and the window thread are set up, as both read it. The
    // engine also runs without it; they then simply do not wait.
    gStoppedEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    p::SetConsoleCtrlHandler(consoleCtrlHandler, p::TRUE);
    try {
        std::thread(shutdownWindowThread).detach();
    } catch (const std::system_error& e) {
        logWide(u"WARNING: shutdown-notification window thread failed: %lu\n", static_cast<p::DWORD>(e.code().value()));
    }
    enableFlushToZero();

    if (!waitForDriverReady()) {
        // Read before the stop event is closed below. A wait that ended because of a stop or
        // maintenance exits with 0; a driver that did not become ready exits with 1.
        const bool stopRequested =
            p::WaitForSingleObject(engineStopEvent(), 0) == p::WAIT_OBJECT_0 || isMaintenanceHeld(true);
        closeAndClear(engineStopEvent());
        if (gStoppedEvent) {
            if (stopRequested) p::SetEvent(gStoppedEvent);
            closeAndClear(gStoppedEvent);
        }
        closeAndClear(singleton);
        return stopRequested ? 0 : 1;
    }

    SessionRuntime runtime;
    runtime.eligibility = [] { return isActiveConsoleSession(); };
    runtime.start = [] { return engineInstance()->start(); };
    runtime.stop = [] { engineInstance()->stop(); };
    // Waiters are released before their event is closed, and the singleton goes last, so that a
    // successor starts only after this process has let go of its named stop event.
    auto closeAll = [&] {
        if (gStoppedEvent) p::SetEvent(gStoppedEvent);
        closeAndClear(gStoppedEvent);
        closeAndClear(engineStopEvent());
        closeAndClear(singleton);
    };
    const Eligibility beforeStart = runtime.eligibility();
    if (beforeStart != Eligibility::Eligible) {
        closeAll();
        return exitFor(beforeStart);
    }
    if (!runtime.start()) {
        logWide(u"ERROR: Failed to start engine.\n");
        closeAll();
        terminateNow(1);
    }
    runtime.started = true;
    // Starting takes time, and the console may have changed hands during it; the engine must not
    // keep running in a session that no longer owns it.
    const Eligibility afterStart = runtime.eligibility();
    if (afterStart != Eligibility::Eligible) {
        logWide(u"Active-console ownership changed during engine startup; stopping.\n");
        runtime.stopIfStarted();
        closeAll();
        terminateNow(static_cast<p::DWORD>(exitFor(afterStart)));
    }

    logWide(u"Engine running. Stop with: kova_engine.exe --stop\n");
    bool restart = false;
    for (;;) {
        const p::DWORD waited = p::WaitForSingleObject(engineStopEvent(), kSupervisionMs);
        if (waited == p::WAIT_OBJECT_0) break;
        // Tested before the wait error so that maintenance ends the run with code 0 and asks for
        // no restart.
        if (isMaintenanceHeld(true)) break;
        // Neither signalled nor timed out means the wait itself failed. Going on would spin
        // without the 250 ms pause, so the process asks for a restart instead.
        if (waited != p::WAIT_TIMEOUT) {
            logWide(u"ERROR: runtime stop wait failed: %lu; shutting down safely.\n", p::GetLastError());
            restart = true;
            break;
        }
        // Comes before the mapping check: a session that lost the console should stop, not reopen
        // the driver.
        if (!runtime.started || runtime.eligibility() != Eligibility::Eligible) {
            if (runtime.started) logWide(u"Active-console ownership changed; shutting down this session's engine.\n");
            runtime.stopIfStarted();
            break;
        }
        if (!engineMappingsValid()) {
            const DriverReopen reopened = reopenRestartedDriver(runtime);
            if (reopened == DriverReopen::Reopened) continue;
            if (reopened == DriverReopen::Stopped) break;
            logWide(u"FATAL: live driver mapping generation was invalidated; shutting down for supervised restart.\n");
            restart = true;
            break;
        }
    }
    // Stopping an engine whose mappings are dead may hang, so the teardown runs only under a
    // watchdog. If none can be armed, the process ends without stopping the engine.
    if (restart && !armRestartTeardownWatchdog()) {
        logWide(u"FATAL: could not arm restart teardown watchdog; exiting now.\n");
        if (gStoppedEvent) p::SetEvent(gStoppedEvent);
        terminateNow(1);
    }
    logWide(u"Stop signal received; shutting down.\n");
    // May be a second call, after a lost console or a stop during the driver's restart, so it must
    // do nothing when the engine is already stopped.
    runtime.stopIfStarted();
    if (gStoppedEvent) p::SetEvent(gStoppedEvent);
    // Closed before the singleton is released. CreateEventW opens an existing event of the same
    // name, so a successor that came in earlier could get this one, still signalled, and stop at
    // once.
    closeAndClear(engineStopEvent());
    closeAndClear(singleton);
    logWide(u"Engine stopped; exiting.\n");
    terminateNow(restart ? 1 : 0);
}

}  // namespace kova
