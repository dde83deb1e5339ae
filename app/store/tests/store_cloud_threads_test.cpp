// The cloud settings functions called from several threads at once while others take the
// runtime's context and account: every bridge call is one call under the runtime's lock, and
// each answer is one the single-threaded rules give.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/store/cloud/cloud_settings.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/platform/processes/process_info.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace kova::steam {
namespace {

const std::u16string kCloudThreadsStoreExe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";

TEST(StoreCloudThreads, ReadsWritesAndStatusesAtOnce) {
    test::SimWorld world;
    test::StoreInstall install(world);
    ASSERT_TRUE(install.installAll(test::simTool("exit_with")));
    install.installManifest(kova::build::steamAppId);
    test::SteamWorld steam(world);
    steam.setRunning(true);
    const std::uint64_t account = test::steamIndividual(42);
    steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" + std::to_string(account) +
                   ",\"quota\":[1000000,900000]}");
    const std::string first = R"({"schema":"com.kova.settings","version":2,"n":1})";
    const std::string second = R"({"schema":"com.kova.settings","version":2,"n":22})";
    steam.setCloudFile(account, first);
    platform::overrideModuleFileName(kCloudThreadsStoreExe.c_str());
    SteamworksRuntime& runtime = SteamworksRuntime::instance();
    runtime.redetectForTesting();
    ASSERT_EQ(runtime.initialise(), 1);
    const juce::String id(std::to_string(account));

    std::atomic<int> odd{0};
    std::vector<std::thread> threads;
    constexpr int kRounds = 20;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            juce::String text;
            const CloudReadResult result = readCloudSettingsDocument(text, id);
            // A read sees one whole document, the old or the new, never a torn one.
            if (result != cloud_read_ok || (text != juce::String(first) && text != juce::String(second))) ++odd;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            if (writeCloudSettingsDocument(i % 2 == 0 ? juce::String(second) : juce::String(first), id) != cloud_write_ok) ++odd;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const CloudStatus status = queryCloudStatus();
            if (!status.statusValid || status.accountId != id) ++odd;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds * 5; ++i) {
            if (!runtime.snapshot().cloudAllowed) ++odd;
            (void)runtime.describeSteamAccount();
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(odd.load(), 0);
    runtime.shutdown();
    platform::overrideModuleFileName(nullptr);
    runtime.redetectForTesting();
}

}  // namespace
}  // namespace kova::steam
