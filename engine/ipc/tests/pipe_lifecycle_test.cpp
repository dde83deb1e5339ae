// Start and stop of the pipe server in this process: its start-up rules, restarts under
// connecting clients, and the end of the process when the accept thread dies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/clock.h"
#include "router_fixture.h"
#include "running_pipe_fixture.h"

namespace kova::test {
namespace {

using platform::PipeClient;
using PipeLifecycleTest = RouterTest;

TEST_F(PipeLifecycleTest, WithoutItsSecurityDescriptorThereIsNoPipe) {
    PipeServer::failNextDescriptorForTesting();
    EXPECT_FALSE(server->start());
    PipeClient client;
    platform::DWORD error = 0;
    EXPECT_FALSE(client.openExisting(kPipeName, 1000, error));
    EXPECT_EQ(error, platform::ERROR_FILE_NOT_FOUND);
    // Only that start failed.
    ASSERT_TRUE(server->start());
    const std::size_t threads = threadCount();
    EXPECT_TRUE(server->start()) << "a running server starts nothing again";
    EXPECT_EQ(threadCount(), threads);
}

TEST_F(PipeLifecycleTest, RestartsWhileClientsKeepConnectingLeaveNothingBehind) {
    // Once per process first: the overlapped watcher.
    ASSERT_TRUE(server->start());
    {
        PipeClient client;
        platform::DWORD error = 0;
        ASSERT_TRUE(openPipeRetrying(client, kPipeName, error)) << error;
    }
    server->stop();
    const std::size_t descriptorsBefore = openDescriptorCount();
    const std::size_t threadsBefore = threadCount();

    // Stops meet connections at every step: opening, waiting in the backlog, mid-request.
    std::atomic<bool> churning{true};
    std::atomic<long> replies{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (churning.load()) {
                PipeClient client;
                platform::DWORD error = 0;
                if (!client.openExisting(kPipeName, 200, error)) continue;
                std::string reply;
                while (churning.load() && writeFrame(client, kStatusRequest) && readFrame(client, reply)) ++replies;
            }
        });
    }
    for (int cycle = 0; cycle < 10; ++cycle) {
        ASSERT_TRUE(server->start()) << cycle;
        // Every other run is stopped only once it has served someone.
        const long before = replies.load();
        const std::uint64_t deadline = platform::GetTickCount64() + 10000;
        while (cycle % 2 == 1 && replies.load() == before && platform::GetTickCount64() < deadline) std::this_thread::yield();
        server->stop();
    }
    churning.store(false);
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << describeOpenDescriptors();
}

TEST_F(PipeLifecycleTest, AnAcceptThreadThatDiesAfterStartUpEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PipeServer::throwInAcceptLoopForTesting();
            (void)server->start();
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        testing::ExitedWithCode(574 & 0xFF), "");  // the status byte of the exit code 574; the log goes to stdout
}

}  // namespace
}  // namespace kova::test
