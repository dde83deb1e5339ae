/*
 * Exercises the service process's side of the service API: connecting a dispatcher, registering a
 * control handler, reporting status and receiving controls. The layer holds the handler and the
 * reported statuses as state shared between calls, so the fixture resets it around the tests. A
 * report needs the handle that registration returned; the test hooks then read reports back or
 * send a control to the registered handler.
 */
#include <gtest/gtest.h>

#include "kova/platform/system/services.h"

namespace kova::platform {
namespace {

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override { resetServiceStateForTesting(); }
    void TearDown() override { resetServiceStateForTesting(); }
};

// Fills the function slot of the table; the body is empty because the test expects the dispatcher
// to fail and looks for no effect of a run.
void serviceMainStub(DWORD, LPWSTR*) {}

TEST_F(ServicesTest, DispatcherCannotReachAServiceManager) {
    // An array and not a literal, since the table's name field is a pointer to non-const
    // characters.
    char16_t name[] = u"KovaAudioEngine";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMainStub}, {nullptr, nullptr}};
    SetLastError(0);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // With just the terminator the table names no service, which is refused as a bad parameter and
    // not as a failed connection.
    SERVICE_TABLE_ENTRYW empty[] = {{nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(empty));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct Recorded {
    DWORD control = 0;
    void* context = nullptr;
};

// Stores the control whatever it is, then accepts INTERROGATE alone. The two different answers let
// a test see that the sender gets the handler's own return value. The context is cast unchecked,
// so it must point to a live Recorded.
DWORD recordingHandler(DWORD control, DWORD, void*, void* context) {
    static_cast<Recorded*>(context)->control = control;
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

TEST_F(ServicesTest, StatusReportsAndControlsReachTheTestHooks) {
    Recorded recorded;
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(u"KovaAudioEngine", recordingHandler, &recorded);
    ASSERT_NE(handle, nullptr);
    SERVICE_STATUS pending{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                           NO_ERROR, 0, 0, 0};
    SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1, 0, 0};
    ASSERT_TRUE(SetServiceStatus(handle, &pending));
    ASSERT_TRUE(SetServiceStatus(handle, &stopped));
    SERVICE_STATUS last = lastReportedServiceStatus();
    EXPECT_EQ(last.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(last.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(last.dwServiceSpecificExitCode, 1u);
    auto all = reportedServiceStatuses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(sendServiceControlForTesting(SERVICE_CONTROL_INTERROGATE), NO_ERROR);
    EXPECT_EQ(recorded.control, SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(sendServiceControlForTesting(SERVICE_CONTROL_SHUTDOWN), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(recorded.control, SERVICE_CONTROL_SHUTDOWN);
}

TEST_F(ServicesTest, Refusals) {
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"KovaAudioEngine", nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SERVICE_STATUS status{};
    // The handle type takes the address of an int, which gives a non-null value that registration
    // never handed out.
    int other = 0;
    EXPECT_FALSE(SetServiceStatus(&other, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    Recorded recorded;
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(u"KovaAudioEngine", recordingHandler, &recorded);
    EXPECT_FALSE(SetServiceStatus(handle, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(reportedServiceStatuses().empty());
    // Drops the handler registered above, so the STOP below reaches nobody and recorded.control
    // keeps its initial 0.
    resetServiceStateForTesting();
    EXPECT_EQ(sendServiceControlForTesting(SERVICE_CONTROL_STOP), ERROR_CALL_NOT_IMPLEMENTED);  // no handler
    EXPECT_EQ(recorded.control, 0u);
}

}  // namespace
}  // namespace kova::platform
