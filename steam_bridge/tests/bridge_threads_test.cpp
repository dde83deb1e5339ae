/*
 * Calls the bridge from several threads at once on one initialised library. The threads share the
 * fixture's table and one user's cloud file, and add failures to an atomic counter that the main
 * thread checks after joining them.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "steam_bridge/tests/bridge_fixture.h"

namespace kova::steam::test {
namespace {

using BridgeThreads = BridgeTest;

// Status, read and write from four threads while a fifth pumps: every answer is a whole one.
TEST_F(BridgeThreads, FourCallersAndAPump) {
    steam.setCloudFile(kUser, "{\"n\":0}");
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread pump([&] {
        while (!stop.load()) api.runCallbacks();
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                SteamSessionStatus session{};
                session.size = sizeof session;
                if (api.getSessionStatus(&session) != 0 || session.steamId != kUser) ++failures;
                std::uint8_t buffer[64];
                std::uint32_t count = 0;
                // The initial file and what the callers write are 7 bytes long, as in {"n":3}, so
                // another count means a read saw a partly written file.
                if (api.readCloudSettings(kUser, buffer, sizeof buffer, &count) != 0 || count != 7) ++failures;
                const std::uint8_t data[] = {'{', '"', 'n', '"', ':', static_cast<std::uint8_t>('0' + t), '}'};
                if (api.writeCloudSettings(kUser, data, sizeof data) != 0) ++failures;
            }
        });
    for (auto& caller : callers) caller.join();
    // The pump is stopped after the callers have finished, so it runs alongside their work.
    stop = true;
    pump.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(steam.logCount("callbacks"), 0);
}

}  // namespace
}  // namespace kova::steam::test
