// The store runtime through store_probe installed as a store copy's KOVA.exe, over the
// stand-in store client: edition, session, pump and shutdown as a started application meets them.
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <chrono>

#include "app/store/tests/probe/probe_answer.h"
#include "kova/build_settings.h"
#include "tests/support/build_paths.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace kova::steam {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUser = test::steamIndividual(424242);

// The extra text goes in last and must bring its own leading comma. A row may repeat a key there,
// as with ,"appId":1, and the tests count on the later value winning over the first.
std::string clientState(const std::string& extra = {}) {
    return "{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" + std::to_string(kUser) +
           ",\"buildId\":77,\"betaName\":\"beta\",\"quota\":[1000,1000]" + extra + "}";
}

class StoreProbe : public test::SimWorldTest {
protected:
    test::StoreInstall install{world};
    test::SteamWorld steam{world};
    std::unique_ptr<test::Child> probe;

    void SetUp() override {
        ASSERT_TRUE(install.installAll(test::buildTreeDir() + "/bin/app/store_probe"));
        install.installManifest(kova::build::steamAppId);
        steam.setState(clientState());
        steam.setRunning(true);
    }
    void start(const std::map<std::string, std::string>& env = {}) {
        test::ChildOptions options;
        options.closeStdin = false;
        options.env = env;
        probe = std::make_unique<test::Child>(world, install.hostPath("KOVA.exe"), std::vector<std::string>{}, options);
    }
    // The answer to one command, parsed.
    juce::var ask(const std::string& command) { return askProbe(*probe, command, 800); }
    std::string state() { return ask("snapshot")["state"].toString().toStdString(); }
    // A running total rather than a count since the last question, so two readings can be compared
    // to see whether pumping went on.
    int pumped() { return static_cast<int>(ask("pump")["pumpCallbacks"]); }
    void quit() {
        probe->writeStdin("quit\n");
        probe->closeStdin();
        const test::ChildResult result = probe->wait(20000);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0u) << result.out;
    }
};

TEST_F(StoreProbe, ASessionStartsPumpsAndEnds) {
    start({{"SteamAppId", std::to_string(kova::build::steamAppId)}});
    EXPECT_EQ(ask("detect")["state"].toString(), "steam_unavailable");
    EXPECT_EQ(state(), "steam_unavailable");
    EXPECT_EQ(ask("describe")["init"].toString(), "not_attempted");
    const juce::var started = ask("initialise");
    EXPECT_EQ(static_cast<int>(started["initState"]), 1) << juce::JSON::toString(started);
    const juce::var context = ask("snapshot");
    EXPECT_EQ(context["state"].toString(), "steam");
    EXPECT_TRUE(static_cast<bool>(context["cloudAllowed"]));
    EXPECT_FALSE(static_cast<bool>(context["updaterAllowed"]));
    const juce::var account = ask("describe");
    EXPECT_EQ(juce::JSON::toString(account, true),
              R"({"appId": )" + juce::String(kova::build::steamAppId) +
                  R"(, "init": "ok", "steamRunning": true, "loggedOn": true, "buildId": 77, "branch": "beta"})");
    // Twice: no second start.
    EXPECT_EQ(static_cast<int>(ask("initialise")["initState"]), 1);
    // The client's log proves what the answer cannot: the second initialise found the session and
    // did not start another.
    EXPECT_EQ(steam.logCount("init "), 1);
    ask("wait 450");
    const int pumpedWhileRunning = pumped();
    // A lower bound only, so that a slow machine with late timers does not fail the test.
    EXPECT_GE(pumpedWhileRunning, 2);
    // Shut down from the command thread while the pump keeps firing on the message thread.
    ask("shutdown");
    // The totals are taken after shutdown has answered, so callbacks from before it do no harm.
    // Both the probe's count and the client's log must then stand still through the wait.
    const int afterShutdown = pumped();
    const int loggedCallbacks = steam.logCount("callbacks");
    ask("wait 350");
    EXPECT_EQ(pumped(), afterShutdown);
    EXPECT_EQ(steam.logCount("callbacks"), loggedCallbacks);
    EXPECT_EQ(steam.logCount("shutdown"), 1);
    EXPECT_EQ(state(), "steam_unavailable");
    quit();
}

TEST_F(StoreProbe, FailuresAndRetries) {
    struct Case {
        const char* name;
        std::function<void()> change;
        int initState;
    };
    const std::string bridge = install.hostPath("ui\\native\\kova_steam.dll");
    const Case cases[] = {
        {"no client", [this] { steam.setRunning(false); }, 2},
        {"another application", [this] { steam.setState(clientState(",\"appId\":1")); }, 3},
        {"a failing bridge", [bridge] { fs::remove(bridge); }, 4},
        {"a refused interface list", [this] { steam.setState(clientState(",\"refuseVersions\":true")); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Installing again in each round puts back the bridge that one row deletes; without it the
        // following row would fail for the wrong reason.
        ASSERT_TRUE(install.installAll(test::buildTreeDir() + "/bin/app/store_probe"));
        steam.setState(clientState());
        steam.setRunning(true);
        // The change is laid over a good state and made before the start, so it is the one thing
        // wrong when initialise is called.
        c.change();
        start();
        EXPECT_EQ(static_cast<int>(ask("initialise")["initState"]), c.initState);
        EXPECT_EQ(state(), "steam_unavailable");
        // With the bridge file gone, a healthy client cannot help, so that row has no retry.
        if (c.initState != 4) {
            // The bridge stays loaded; once the client is back a retry starts the session.
            steam.setState(clientState());
            steam.setRunning(true);
            EXPECT_EQ(static_cast<int>(ask("initialise")["initState"]), 1);
            EXPECT_EQ(state(), "steam");
        }
        quit();
    }
}

TEST_F(StoreProbe, ASessionNoLongerAcceptedTurnsSteamOffUntilTheNextInitialise) {
    start();
    ASSERT_EQ(static_cast<int>(ask("initialise")["initState"]), 1);
    steam.setState(clientState(",\"appId\":1"));
    // No initialise comes in between: the snapshot itself checks the session again and sees that
    // the client now reports application 1.
    EXPECT_EQ(state(), "steam_unavailable");
    EXPECT_FALSE(static_cast<bool>(ask("snapshot")["steamAvailable"]));
    steam.setState(clientState());
    EXPECT_EQ(state(), "steam") << "running is kept: the session is back";
    steam.setState(clientState(",\"appId\":1"));
    // Here initialise itself meets the wrong application and gives 3, as on a first start; with
    // the state restored, the same process can initialise again.
    EXPECT_EQ(static_cast<int>(ask("initialise")["initState"]), 3);
    steam.setState(clientState());
    EXPECT_EQ(static_cast<int>(ask("initialise")["initState"]), 1);
    quit();
}

TEST_F(StoreProbe, TheLoaderAsTheProbeRunsIt) {
    start();
    const juce::var verified = ask("load");
    EXPECT_EQ(verified["loaderStatus"].toString(), "verified");
    // The load must leave nothing behind, or the initialise below would start with the module
    // already present.
    EXPECT_TRUE(static_cast<bool>(verified["unloaded"]));
    // While the runtime holds its own verified module, a second load meets it.
    ASSERT_EQ(static_cast<int>(ask("initialise")["initState"]), 1);
    EXPECT_EQ(ask("load")["loaderStatus"].toString(), "already_loaded");
    ask("shutdown");
    // Verified again rather than already_loaded, so shutdown has let go of the module the runtime
    // held.
    EXPECT_EQ(ask("load")["loaderStatus"].toString(), "verified");
    quit();
}

}  // namespace
}  // namespace kova::steam
