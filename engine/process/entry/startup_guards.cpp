/*
 * Decides whether this process may start engine work, in four independent checks: machine-wide
 * mutex, console session, process token and driver readiness. The first three ask the system and
 * report a failed query as a failure, a refusal or an unknown state, not as success. The driver
 * wait runs on injected seams: the overload taking a delay fills them with the real clock, link,
 * maintenance check and stop event, then hands over to the loop that retries until connected,
 * cancelled or out of time.
 */
#include "engine/process/entry/startup_guards.h"

#include <vector>

#include "engine/driver/driver_ipc.h"
#include "engine/process/engine_log.h"
#include "engine/process/entry/launch_modes.h"
#include "engine/process/maintenance_check.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/console_session.h"
#include "kova/platform/sync/mutex.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kNoConsoleSession = 0xFFFFFFFFu;
constexpr p::DWORD kWarningEveryMs = 10000;
constexpr p::DWORD kFirstDelayMs = 100;
constexpr p::DWORD kLongestDelayMs = 2000;

struct TokenRule {
    const char16_t* text;
    p::DWORD error;
};

}  // namespace

SingletonResult acquireEngineSingleton(p::DWORD timeoutMs, p::HANDLE& mutex) {
    mutex = nullptr;
    // Cleared so that an ERROR_ALREADY_EXISTS left by an earlier call cannot pass for this one's.
    p::SetLastError(p::ERROR_SUCCESS);
    p::HANDLE handle = p::CreateMutexW(nullptr, p::TRUE, kEngineSingletonName);
    if (!handle) return SingletonResult::Failed;
    if (p::GetLastError() != p::ERROR_ALREADY_EXISTS) {
        mutex = handle;
        return SingletonResult::Acquired;
    }
    // CreateMutexW ignores the request for initial ownership when the mutex already exists, so
    // ownership has to come from this wait.
    switch (p::WaitForSingleObject(handle, timeoutMs)) {
        case p::WAIT_OBJECT_0: mutex = handle; return SingletonResult::Acquired;
        // An abandoned mutex is owned by the waiter all the same: its last owner ended without
        // releasing it.
        case p::WAIT_ABANDONED: mutex = handle; return SingletonResult::AcquiredAbandoned;
        case p::WAIT_TIMEOUT: p::CloseHandle(handle); return SingletonResult::TimedOut;
        default: {
            const p::DWORD error = p::GetLastError();
            p::CloseHandle(handle);
            // CloseHandle may change the last error, so the wait's own is put back for the caller.
            p::SetLastError(error);
            return SingletonResult::Failed;
        }
    }
}

session_policy::Eligibility isActiveConsoleSession(p::DWORD* sessionId) {
    p::DWORD own = 0;
    const bool known = p::ProcessIdToSessionId(p::GetCurrentProcessId(), &own) != p::FALSE;
    if (sessionId) *sessionId = known ? own : 0;
    if (!known) return session_policy::Eligibility::SessionUnknown;
    const p::DWORD console = p::WTSGetActiveConsoleSessionId();
    // Tested before the comparison, so that a missing console is reported apart from a console
    // owned by another session.
    if (console == kNoConsoleSession) return session_policy::Eligibility::NoActiveConsole;
    return console == own ? session_policy::Eligibility::Eligible : session_policy::Eligibility::OtherSession;
}

bool checkEngineToken(std::u16string& refusal, p::DWORD& error) {
    auto refuse = [&](const char16_t* text, p::DWORD code) {
        refusal = text;
        error = code;
        return false;
    };
    refusal.clear();
    error = 0;
    p::HANDLE token = nullptr;
    if (!p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_QUERY, &token)) {
        return refuse(u"the process token cannot be opened", p::GetLastError());
    }
    // One exit so the token is always closed.
    auto check = [&]() -> bool {
        p::TOKEN_ELEVATION elevation{};
        p::DWORD size = 0;
        if (!p::GetTokenInformation(token, p::TokenElevation, &elevation, sizeof elevation, &size)) {
            return refuse(u"token elevation cannot be proven", p::GetLastError());
        }
        if (elevation.TokenIsElevated != 0) return refuse(u"elevated tokens are forbidden for the shipping engine", 0);
        p::DWORD appContainer = 0;
        if (!p::GetTokenInformation(token, p::TokenIsAppContainer, &appContainer, sizeof appContainer, &size)) {
            return refuse(u"AppContainer status cannot be proven", p::GetLastError());
        }
        if (appContainer != 0) return refuse(u"AppContainer tokens are not the desktop engine contract", 0);
        // IsTokenRestricted returns FALSE both for an unrestricted token and on failure; with the
        // error cleared first, a non-zero value afterwards means failure.
        p::SetLastError(p::ERROR_SUCCESS);
        if (p::IsTokenRestricted(token)) return refuse(u"restricted-SID tokens are not the desktop engine contract", 0);
        if (const p::DWORD last = p::GetLastError(); last != 0) {
            return refuse(u"restricted-token status cannot be proven", last);
        }
        p::DWORD needed = 0;
        // The size query is expected to fail with ERROR_INSUFFICIENT_BUFFER and fill in needed; a
        // success here is refused too.
        if (p::GetTokenInformation(token, p::TokenIntegrityLevel, nullptr, 0, &needed) ||
            p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER || needed < 16) {
            return refuse(u"token integrity size cannot be queried", p::GetLastError());
        }
        // Sized in 64-bit words, rounded up, to align the label's pointer: 28 bytes need 4 words.
        // The SID lies in this buffer, so the buffer must outlive the checks below.
        std::vector<std::uint64_t> buffer((needed + 7) / 8);
        if (!p::GetTokenInformation(token, p::TokenIntegrityLevel, buffer.data(), needed, &needed)) {
            return refuse(u"token integrity cannot be read", p::GetLastError());
        }
        p::PSID sid = reinterpret_cast<p::TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
        if (!p::IsValidSid(sid)) return refuse(u"token integrity SID is invalid", p::ERROR_INVALID_SID);
        const p::BYTE count = *p::GetSidSubAuthorityCount(sid);
        if (count == 0) return refuse(u"token integrity SID has no authority RID", p::ERROR_INVALID_SID);
        // The last sub-authority holds the integrity level; the zero test above keeps count - 1u
        // from wrapping.
        const p::DWORD rid = *p::GetSidSubAuthority(sid, count - 1u);
        // Medium is 0x2000, so 0x2000 to 0x2FFF pass, while 0x1000 (low) and 0x3000 (high) are
        // refused.
        if (rid < p::SECURITY_MANDATORY_MEDIUM_RID || rid > 0x2FFF) return refuse(u"token integrity is not medium", 0);
        return true;
    };
    const bool accepted = check();
    p::CloseHandle(token);
    return accepted;
}

bool waitForDriverReady(const DriverWaitSeams& seams) {
    const p::ULONGLONG start = seams.clock();
    p::ULONGLONG nextWarning = start + kWarningEveryMs;
    p::DWORD delay = seams.steadyDelayMs != 0 ? seams.steadyDelayMs : kFirstDelayMs;
    bool announced = false;
    // The flag is tested first, so a caller without a stop event may leave the stop callbacks
    // empty.
    auto stopSignalled = [&] { return seams.stopEventExists && seams.stopSignalled(); };
    for (;;) {
        if (seams.maintenanceHeld() || stopSignalled()) {
            logWide(u"Driver wait cancelled by stop/maintenance signal.\n");
            return false;
        }
        if (seams.tryConnect()) break;
        if (seams.maintenanceHeld()) {
            logWide(u"Driver wait cancelled by maintenance marker.\n");
            return false;
        }
        if (!announced) {
            logWide(u"Driver control plane is not ready yet; waiting for PnP startup.\n");
            announced = true;
        }
        const p::ULONGLONG now = seams.clock();
        // Tested after a failed try, so at least one is made unless cancelled. The bound limits
        // when another delay may begin: at 59900 ms a 2000 ms delay still leads to a try near
        // 61900 ms.
        if (now - start >= kDriverWaitBoundMs) {
            logWide(u"ERROR: Driver interface did not become available within %lu ms; startup will exit for "
                    u"supervised retry.\n",
                    kDriverWaitBoundMs);
            return false;
        }
        if (now >= nextWarning) {
            logWide(u"WARNING: Still waiting for the driver after %llu ms; startup remains bounded to %lu ms.\n",
                    now - start, kDriverWaitBoundMs);
            nextWarning = now + kWarningEveryMs;
        }
        if (seams.stopEventExists) {
            const p::DWORD waited = seams.waitOnStop(delay);
            if (waited == p::WAIT_OBJECT_0) {
                logWide(u"Driver wait cancelled by stop signal.\n");
                return false;
            }
            if (waited != p::WAIT_TIMEOUT) {
                logWide(u"ERROR: Driver readiness wait failed: %lu\n", p::GetLastError());
                return false;
            }
        } else {
            seams.sleep(delay);
        }
        // Delays run 100, 200, 400, 800, 1600, then 2000 ms, since 3200 is over the cap; a steady
        // delay stays as given.
        if (seams.steadyDelayMs == 0) delay = delay * 2 > kLongestDelayMs ? kLongestDelayMs : delay * 2;
    }
    // A stop or marker that arrived during the successful try still wins over starting.
    if (seams.maintenanceHeld() || stopSignalled()) {
        logWide(u"Driver wait cancelled as its interface became available.\n");
        return false;
    }
    if (announced) logWide(u"Driver interface became available after %llu ms.\n", seams.clock() - start);
    return true;
}

bool waitForDriverReady() { return waitForDriverReady(p::DWORD{0}); }

bool waitForDriverReady(p::DWORD steadyDelayMs) {
    DriverWaitSeams seams;
    seams.steadyDelayMs = steadyDelayMs;
    seams.clock = [] { return p::GetTickCount64(); };
    seams.tryConnect = [] {
        // A fresh link each attempt; it was only a probe, the engine connects again.
        DriverIpc link;
        const bool connected = link.connect();
        link.disconnect();
        return connected;
    };
    seams.maintenanceHeld = [] { return isMaintenanceHeld(true); };
    // The handle is read once here, so a mode must create its stop event before the wait; a later
    // one goes unnoticed.
    p::HANDLE stop = engineStopEvent();
    seams.stopEventExists = stop != nullptr;
    seams.stopSignalled = [stop] { return p::WaitForSingleObject(stop, 0) == p::WAIT_OBJECT_0; };
    seams.waitOnStop = [stop](p::DWORD ms) { return p::WaitForSingleObject(stop, ms); };
    seams.sleep = [](p::DWORD ms) { p::Sleep(ms); };
    return waitForDriverReady(seams);
}

}  // namespace kova
