// The product's background mode, as far as the engine's process shell stands: the
// single-instance lock, session and token checks, the maintenance lease and the
// driver wait come with the background-run work.
#include "engine/process/engine_crash_filter.h"
#include "engine/process/engine_log.h"
#include "engine/process/entry/launch_modes.h"
#include "kova/platform/faults.h"
#include "kova/platform/process.h"
#include "kova/platform/session.h"
#include "kova/platform/sync.h"
#include "kova/platform/world.h"

namespace kova {

namespace p = kova::platform;

int runBackground() {
    claimEngineLog();
    p::SetUnhandledExceptionFilter(engineCrashFilter);
    logWide(u"KOVA Audio Engine - background mode (pid %lu, session %lu)\n", p::GetCurrentProcessId(),
            p::currentSessionId());
    engineStopEvent() = p::CreateEventW(nullptr, p::TRUE, p::FALSE, u"Local\\KovaAudioEngineStop");
    if (!engineStopEvent()) {
        logWide(u"ERROR: CreateEvent failed: %lu\n", p::GetLastError());
        return 1;
    }
    enableFlushToZero();
    if (!engineInstance()->start()) {
        logWide(u"ERROR: Failed to start engine.\n");
        p::CloseHandle(engineStopEvent());
        engineStopEvent() = nullptr;
        terminateNow(1);
    }
    logWide(u"Engine running. Stop with: kova_engine.exe --stop\n");
    while (p::WaitForSingleObject(engineStopEvent(), 250) == p::WAIT_TIMEOUT) {
    }
    logWide(u"Stop signal received; shutting down.\n");
    engineInstance()->stop();
    p::CloseHandle(engineStopEvent());
    engineStopEvent() = nullptr;
    logWide(u"Engine stopped; exiting.\n");
    terminateNow(0);
}

// The driver probe comes with the driver link; until then it answers as a probe whose
// driver cannot be reached.
int runDriverProbe() {
    logWide(u"[driver-probe] FAIL: the cable driver link is not available in this build\n");
    return 1;
}

}  // namespace kova
