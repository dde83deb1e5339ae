// The client side of the world's service manager: starts recorded, stops ended, knobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kova/platform/system/services.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// Puts the four client calls behind one helper, so a test sees just the outcome of a start and the
// last error that goes with it.
class ServiceClient : public kova::test::SimWorldTest {
protected:
    // Opening the stream truncates the file, so a new text replaces the previous knob; the
    // temporary stream closes at the end of the statement, before a later service call.
    void policy(const std::string& text) {
        std::filesystem::create_directories(world.root() + "/policy");
        std::ofstream(world.root() + "/policy/scm") << text << "\n";
    }
    BOOL start(const char16_t* name) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) return FALSE;
        SC_HANDLE service = OpenServiceW(manager, name, SERVICE_START);
        BOOL ok = FALSE;
        if (service != nullptr) {
            ok = StartServiceW(service, 0, nullptr);
            // Saved across the close, which may set the thread's last error itself; callers read
            // the error of the start after this helper returns.
            const DWORD error = GetLastError();
            EXPECT_TRUE(CloseServiceHandle(service));
            SetLastError(error);
        }
        // When OpenServiceW failed, the block above was skipped and this keeps that call's error,
        // with ok still FALSE.
        const DWORD error = GetLastError();
        EXPECT_TRUE(CloseServiceHandle(manager));
        SetLastError(error);
        return ok;
    }
};

TEST_F(ServiceClient, AStartIsRecordedAndEndsATestsStop) {
    stopServiceForTesting(u"Audiosrv");
    EXPECT_TRUE(serviceStoppedForTesting(u"Audiosrv"));
    EXPECT_TRUE(start(u"Audiosrv"));
    EXPECT_FALSE(serviceStoppedForTesting(u"Audiosrv"));
    EXPECT_FALSE(start(u"Audiosrv"));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    // Two entries for one successful start: the call refused as already running is recorded too,
    // while starts refused by a knob are not, as the next test shows.
    EXPECT_EQ(serviceStartsForTesting(), (std::vector<std::u16string>{u"Audiosrv", u"Audiosrv"}));
}

TEST_F(ServiceClient, EachCallFailsByItsKnob) {
    const std::pair<std::string, DWORD> rows[] = {
        {"open-manager error 5", 5}, {"open-service error 1060", 1060}, {"start error 1058", 1058}};
    for (const auto& [knob, error] : rows) {
        policy(knob);
        SetLastError(0);
        EXPECT_FALSE(start(u"AudioEndpointBuilder")) << knob;
        EXPECT_EQ(GetLastError(), error) << knob;
    }
    EXPECT_TRUE(serviceStartsForTesting().empty());
    EXPECT_EQ(OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_FALSE(CloseServiceHandle(nullptr));
    EXPECT_FALSE(StartServiceW(nullptr, 0, nullptr));
}

}  // namespace
}  // namespace kova::platform
