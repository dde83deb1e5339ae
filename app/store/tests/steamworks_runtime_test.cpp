// The runtime of each kind of copy in this process (its own path is the installed KOVA.exe's,
// or this test program's outside the world): the context it answers, and what its initialise
// starts over the stand-in store client.
#include "app/store/steamworks_runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kova/build_settings.h"
#include "kova/platform/processes/process_info.h"
#include "tests/support/build_paths.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace kova::steam {
namespace {

namespace fs = std::filesystem;

const std::u16string kRuntimeStoreExe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";
const std::u16string kRuntimeStandaloneExe = u"C:\\Program Files\\KOVA\\KOVA.exe";

class StoreRuntime : public test::SimWorldTest {
protected:
    test::StoreInstall install{world};
    test::SteamWorld steam{world};

    void SetUp() override {
        ::unsetenv("SteamAppId");
        ::unsetenv("SteamGameId");
    }
    // The session ends first, then the path and the environment go back, and detection comes last,
    // so the singleton does not carry a simulated copy's context into the next test. The table
    // test also calls this by hand between its rows.
    void TearDown() override {
        SteamworksRuntime::instance().shutdown();
        platform::overrideModuleFileName(nullptr);
        ::unsetenv("SteamAppId");
        SteamworksRuntime::instance().redetectForTesting();
    }
    void storeCopy() {
        ASSERT_TRUE(install.installAll(test::simTool("exit_with")));
        install.installManifest(kova::build::steamAppId);
        platform::overrideModuleFileName(kRuntimeStoreExe.c_str());
    }
    void clientRunning() {
        steam.setRunning(true);
        steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" +
                       std::to_string(test::steamIndividual(7)) + "}");
    }
};

TEST_F(StoreRuntime, EachCopyAnswersItsContextAndStartsOnlyWhatItMay) {
    // A marker for the table, not a state expected from the runtime: the loop replaces it with the
    // state read just before initialise, so a row does not depend on what the row before it left
    // behind.
    constexpr std::int32_t kUnchanged = -1;
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::int32_t initState;  // kUnchanged: the state stays what it was
        RuntimeKind kind;        // after initialise
        bool managed, available, updater, cloud;
        int clientStarts;
    };
    const Case cases[] = {
        {"this test program, outside the world's drives", [] {}, kUnchanged, RuntimeKind::unresolved, false, false, false, false, 0},
        {"a standalone copy",
         [this] {
             // hostPath gives the place on the host's disk that stands for the Windows path.
             // copy_file makes no directories and throws when the target exists, so the parent is
             // created first and the row can run once per world.
             const std::string host = world.hostPath("C:\\Program Files\\KOVA\\KOVA.exe");
             fs::create_directories(fs::path(host).parent_path());
             fs::copy_file(test::simTool("exit_with"), host);
             platform::overrideModuleFileName(kRuntimeStandaloneExe.c_str());
         },
         kUnchanged, RuntimeKind::standalone, false, false, true, false, 0},
        {"a store copy without the client", [this] { storeCopy(); }, 2, RuntimeKind::steam_unavailable, true, false,
         false, false, 1},
        {"a store copy with the client",
         [this] {
             storeCopy();
             clientRunning();
         },
         1, RuntimeKind::steam, true, true, false, true, 1},
        {"a store copy started for another application",
         [this] {
             storeCopy();
             clientRunning();
             ::setenv("SteamAppId", std::to_string(kova::build::steamAppId + 1).c_str(), 1);
         },
         kUnchanged, RuntimeKind::unresolved, true, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Removes the store copy a former row installed; otherwise a row that expects no store
        // files would still find them.
        fs::remove_all(install.hostPath(""));
        steam.setRunning(false);
        // The log is emptied per row, so the count of "init " entries below belongs to this row
        // alone.
        steam.clearLog();
        c.setUp();
        SteamworksRuntime& runtime = SteamworksRuntime::instance();
        // TearDown has already detected once, before this row was arranged, so the runtime must
        // look again.
        runtime.redetectForTesting();
        // No session before initialise, whichever copy this is.
        EXPECT_FALSE(runtime.snapshot().steamAvailable);
        // Being managed by Steam is settled by detection alone, before any session: the row
        // without a client expects it to be true as well.
        EXPECT_EQ(SteamworksRuntime::detect().steamManaged, c.managed);
        const std::int32_t before = runtime.initState();
        EXPECT_EQ(runtime.initialise(), c.initState == kUnchanged ? before : c.initState);
        const RuntimeContext context = runtime.snapshot();
        EXPECT_EQ(context.kind, c.kind);
        EXPECT_EQ(context.steamManaged, c.managed);
        EXPECT_EQ(context.steamAvailable, c.available);
        EXPECT_EQ(context.updaterAllowed, c.updater);
        EXPECT_EQ(context.cloudAllowed, c.cloud);
        EXPECT_EQ(context.reserved, 0);
        // The client is asked to start only by a store copy's initialise, and only through the bridge.
        EXPECT_EQ(steam.logCount("init "), c.clientStarts);
        runtime.shutdown();
        EXPECT_FALSE(runtime.snapshot().steamAvailable);
    }
}

TEST_F(StoreRuntime, ATestContextAnswersUntilTheNextDetection) {
    storeCopy();
    clientRunning();
    SteamworksRuntime& runtime = SteamworksRuntime::instance();
    runtime.redetectForTesting();
    // The world still holds a store copy with a running client, so an answer of standalone can
    // come only from the context set here.
    runtime.setContextForTests(RuntimeContext(RuntimeKind::standalone, false, false, true, false));
    // Set by a test, the context answers and nothing starts.
    EXPECT_EQ(runtime.initialise(), runtime.initState());
    EXPECT_EQ(runtime.snapshot().kind, RuntimeKind::standalone);
    EXPECT_EQ(steam.logCount("init "), 0);
    runtime.redetectForTesting();
    // A fresh detection reports the client as unavailable even though it is running; initialise,
    // which returns 1 for a session, is what turns the kind into steam.
    EXPECT_EQ(runtime.snapshot().kind, RuntimeKind::steam_unavailable);
    EXPECT_EQ(runtime.initialise(), 1);
    EXPECT_EQ(runtime.snapshot().kind, RuntimeKind::steam);
}

}  // namespace
}  // namespace kova::steam
