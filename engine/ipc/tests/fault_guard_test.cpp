// Hardware faults in handlers, each in a child process so that the guards under test (and not
// a sanitizer's signal handling) meet the fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/ipc/requests/replies.h"
#include "engine/ipc/tests/router_fixture.h"

namespace kova {
namespace {

using ipc::PipeServer;
using test::RouterTest;

// A field of a null object: not null itself, so no sanitizer stops the access first.
volatile std::uintptr_t gNullField = 0x10;

std::mutex gEngineLikeMutex;

std::string faultingHandler(PipeServer&, const std::string&) {
    std::lock_guard lock(gEngineLikeMutex);
    std::string owned(100, 'x');
    *reinterpret_cast<volatile int*>(gNullField) = static_cast<int>(owned.size());
    return owned;
}

// Exits 0 when every check holds, else with the number of the check that failed.
void expectOrExit(bool condition, int code) {
    if (!condition) std::_Exit(code);
}

class FaultGuardDeathTest : public RouterTest {
protected:
    void SetUp() override {
#if defined(KOVA_SANITIZED)
        GTEST_SKIP() << "fault injection meets the sanitizer's signal handling";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        RouterTest::SetUp();
    }
};

TEST_F(FaultGuardDeathTest, HandlerFaultGivesAnUncertainReplyAndTheNextRequestIsServed) {
    EXPECT_EXIT(
        {
            server->replaceHandlerForTesting("setPluginParam", faultingHandler);
            testing::internal::CaptureStdout();
            const std::string reply = server->handleRequest("{\"cmd\":\"setPluginParam\",\"cable\":7}");
            const std::string log = testing::internal::GetCapturedStdout();
            expectOrExit(reply ==
                             "{\"ok\":false,\"error\":\"handler fault after request acceptance\",\"reconcileRequired\":true,"
                             "\"mutationOutcome\":\"dispatchOutcomeUncertain\",\"reconcileCommand\":\"setPluginParam\","
                             "\"reconcileCable\":7,\"reconcileHeavy\":false}",
                         2);
            expectOrExit(log.find("[IPC] dispatch handler fault: 0xC0000005 (contained; dispatch lock released)") !=
                             std::string::npos,
                         3);
            // The unwind released the handler's own lock as well as the dispatch lock.
            expectOrExit(gEngineLikeMutex.try_lock(), 4);
            gEngineLikeMutex.unlock();
            expectOrExit(server->dispatchMutex.try_lock(), 5);
            server->dispatchMutex.unlock();
            DispatchInFlight::Copy copy;
            expectOrExit(server->inFlight.read(copy) && !copy.active, 6);
            expectOrExit(server->handleRequest("{\"cmd\":\"listAudioSessions\"}") == "{\"ok\":true,\"data\":[]}", 7);
            // A second fault on the same thread is contained the same way.
            expectOrExit(server->handleRequest("{\"cmd\":\"setPluginParam\"}").find("\"reconcileCable\":-1") !=
                             std::string::npos,
                         8);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FaultGuardDeathTest, StatusFaultIsAnsweredAsSuch) {
    EXPECT_EXIT(
        {
            server->replaceHandlerForTesting("getStatus", faultingHandler);
            setControlReady(false);
            expectOrExit(server->handleRequest("{\"cmd\":\"getStatus\"}") ==
                             "{\"ok\":false,\"error\":\"status handler fault\"}",
                         2);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FaultGuardDeathTest, PhasedHandlerFaultEndsTheProcess) {
    server->replaceHandlerForTesting("addExternalPlugin", faultingHandler);
    // Fail-fast: the exit code is the low byte of STATUS_STACK_BUFFER_OVERRUN.
    EXPECT_EXIT(server->handleRequest("{\"cmd\":\"addExternalPlugin\",\"cable\":0}"), ::testing::ExitedWithCode(0x09), "");
}

}  // namespace
}  // namespace kova
