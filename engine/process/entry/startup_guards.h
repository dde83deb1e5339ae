// The guards background mode and the driver probe pass before they work: one engine on
// the machine, the session that owns the console, an ordinary interactive token, and
// (background mode) a driver whose control interface is there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kova/platform/base.h"

namespace kova {

namespace session_policy {
enum class Eligibility : std::uint32_t { Eligible = 0, SessionUnknown = 1, NoActiveConsole = 2, OtherSession = 3 };
}  // namespace session_policy

enum class SingletonResult : std::uint32_t { Acquired = 0, AcquiredAbandoned = 1, TimedOut = 2, Failed = 3 };

inline constexpr const char16_t* kEngineSingletonName = u"Global\\KovaAudioEngineSingleton";

// On Acquired and AcquiredAbandoned `mutex` is the caller's to keep; otherwise null.
SingletonResult acquireEngineSingleton(platform::DWORD timeoutMs, platform::HANDLE& mutex);

// `sessionId` (optional) receives the process's session id, 0 when unreadable.
session_policy::Eligibility isActiveConsoleSession(platform::DWORD* sessionId = nullptr);

// False with the failed rule's text and its Win32 error (or 0).
bool checkEngineToken(std::u16string& refusal, platform::DWORD& error);

// What the driver wait touches, so that its timing can be tested.
struct DriverWaitSeams {
    std::function<platform::ULONGLONG()> clock;
    std::function<bool()> tryConnect;  // connects a fresh link and leaves it disconnected
    std::function<bool()> maintenanceHeld;
    bool stopEventExists = false;
    std::function<bool()> stopSignalled;
    // Waits `ms` on the stop event: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
    std::function<platform::DWORD(platform::DWORD ms)> waitOnStop;
    std::function<void(platform::DWORD ms)> sleep;
    // Every try this long after the last (0: 100 ms, doubling up to 2 s).
    platform::DWORD steadyDelayMs = 0;
};

inline constexpr platform::DWORD kDriverWaitBoundMs = 60000;

// True once the driver's control interface opened; false when cancelled or timed out.
bool waitForDriverReady();
bool waitForDriverReady(const DriverWaitSeams& seams);
// The same, trying every `steadyDelayMs`: a restarted driver's new instance is taken as soon
// as it is there.
bool waitForDriverReady(platform::DWORD steadyDelayMs);

}  // namespace kova
