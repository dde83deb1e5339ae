// The runtime of a store copy taken from several threads while another starts and ends its
// session: every snapshot is a whole context of the copy.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/platform/processes/process_info.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace kova::steam {
namespace {

// Four reader threads keep taking snapshots of one shared runtime while the main thread starts and
// shuts down its session five times. Readers count contexts that match neither expected state, and
// the main thread checks the kind after each transition. The simulated installation and module
// path must be in place before detection, and detection must finish before the readers start.
const std::u16string kThreadsStoreExe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";

TEST(StoreRuntimeThreads, SnapshotsDuringInitialiseAndShutdown) {
    test::SimWorld world;
    test::StoreInstall install(world);
    ASSERT_TRUE(install.installAll(test::simTool("exit_with")));
    install.installManifest(kova::build::steamAppId);
    test::SteamWorld steam(world);
    steam.setRunning(true);
    steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" +
                   std::to_string(test::steamIndividual(99)) + "}");
    platform::overrideModuleFileName(kThreadsStoreExe.c_str());
    SteamworksRuntime& runtime = SteamworksRuntime::instance();
    runtime.redetectForTesting();
    ASSERT_EQ(runtime.snapshot().kind, RuntimeKind::steam_unavailable);

    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                // One copy per pass: reading each field through its own snapshot() call could mix
                // two moments and count a false mismatch.
                const RuntimeContext context = runtime.snapshot();
                const bool running = context.kind == RuntimeKind::steam && context.steamAvailable && context.cloudAllowed;
                const bool waiting =
                    context.kind == RuntimeKind::steam_unavailable && !context.steamAvailable && !context.cloudAllowed;
                // A torn context, such as kind steam with cloudAllowed still false, is neither
                // running nor waiting and adds one.
                if (!context.steamManaged || context.updaterAllowed || context.reserved != 0 || !(running || waiting)) ++odd;
            }
        });
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(runtime.initialise(), 1);
        EXPECT_EQ(runtime.snapshot().kind, RuntimeKind::steam);
        runtime.shutdown();
        EXPECT_EQ(runtime.snapshot().kind, RuntimeKind::steam_unavailable);
    }
    // Must precede the joins, since readers leave their loop only on this flag.
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(steam.logCount("init "), 5);
    EXPECT_EQ(steam.logCount("shutdown"), 5);
    // Clear the override before detecting again, so that the process-wide path and the runtime do
    // not carry this test's setup into later ones.
    platform::overrideModuleFileName(nullptr);
    runtime.redetectForTesting();
}

}  // namespace
}  // namespace kova::steam
