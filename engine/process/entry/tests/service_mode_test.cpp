/*
 * Calls the service entry point and its control handler directly and checks the statuses they
 * report through the platform layer. Each test clears the recorded statuses first and then runs
 * serviceMain, which also registers the handler. The stop event behind engineStopEvent() is shared
 * by the whole process, so the control test installs its own event and puts null back at the end.
 */
#include <gtest/gtest.h>

#include "engine/process/entry/launch_modes.h"
#include "kova/platform/system/services.h"
#include "kova/platform/sync/sync.h"

namespace kova {
namespace {

namespace p = kova::platform;

TEST(LegacyService, FailedEngineStartGoesFromStartPendingToStopped) {
    p::resetServiceStateForTesting();
    serviceMain(0, nullptr);  // the engine cannot start in this build
    auto statuses = p::reportedServiceStatuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].dwCurrentState, p::SERVICE_START_PENDING);
    EXPECT_EQ(statuses[0].dwServiceType, p::SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(statuses[1].dwCurrentState, p::SERVICE_STOPPED);
    // This code tells a reader of the status to take the real exit code from
    // dwServiceSpecificExitCode, so the two fields are checked together.
    EXPECT_EQ(statuses[1].dwWin32ExitCode, p::ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(statuses[1].dwServiceSpecificExitCode, 1u);
    EXPECT_EQ(engineStopEvent(), nullptr);
}

TEST(LegacyService, ControlTable) {
    p::resetServiceStateForTesting();
    serviceMain(0, nullptr);  // registers the control handler
    // Manual reset, initially unsignalled: the zero-timeout wait in the loop reads the event
    // without consuming the signal.
    engineStopEvent() = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    ASSERT_NE(engineStopEvent(), nullptr);
    struct Case {
        p::DWORD control;
        p::DWORD result;
        bool stopsTheEngine;
    } cases[] = {
        {p::SERVICE_CONTROL_INTERROGATE, p::NO_ERROR, false},
        {2 /* pause */, p::ERROR_CALL_NOT_IMPLEMENTED, false},
        {0x20 /* session change */, p::ERROR_CALL_NOT_IMPLEMENTED, false},
        {p::SERVICE_CONTROL_STOP, p::NO_ERROR, true},
        {p::SERVICE_CONTROL_SHUTDOWN, p::NO_ERROR, true},
    };
    for (const auto& c : cases) {
        // The event stays signalled after a stop row, so without this reset the shutdown row would
        // pass even if its control signalled nothing.
        p::ResetEvent(engineStopEvent());
        EXPECT_EQ(serviceControlHandler(c.control, 0, nullptr, nullptr), c.result) << c.control;
        EXPECT_EQ(p::WaitForSingleObject(engineStopEvent(), 0) == p::WAIT_OBJECT_0, c.stopsTheEngine) << c.control;
        if (c.stopsTheEngine) {
            p::SERVICE_STATUS status = p::lastReportedServiceStatus();
            EXPECT_EQ(status.dwCurrentState, p::SERVICE_STOP_PENDING);
            EXPECT_EQ(status.dwCheckPoint, 1u);
            EXPECT_EQ(status.dwWaitHint, 30000u);
            EXPECT_EQ(status.dwControlsAccepted, p::SERVICE_ACCEPT_STOP | p::SERVICE_ACCEPT_SHUTDOWN);
        }
    }
    p::CloseHandle(engineStopEvent());
    engineStopEvent() = nullptr;
    // Without a stop event a stop request is still answered.
    EXPECT_EQ(serviceControlHandler(p::SERVICE_CONTROL_STOP, 0, nullptr, nullptr), p::NO_ERROR);
}

}  // namespace
}  // namespace kova
