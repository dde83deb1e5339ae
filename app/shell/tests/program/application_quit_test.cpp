// The application object in this process: its quit at once in the standalone edition, the
// store edition's wait for the page's cloud flush (its answer or 5000 ms, once), and the
// shutdown that leaves no window, a stopped store runtime and no logger.
#include <gtest/gtest.h>

#include "app/bridge/natives/window_natives.h"
#include "app/shell/kova_application.h"
#include "app/shell/window/main_window.h"
#include "app/store/cloud_quit.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/platform/processes/process_info.h"
#include "managed_desktop.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace {

using kova::steam::RuntimeContext;
using kova::steam::RuntimeKind;
using kova::steam::SteamworksRuntime;
using kova::test::pumpFor;
using kova::test::pumpUntil;

// The context of a store session that may sync settings. A test that needs another case changes
// one flag of the copy it gets, as the one without cloud does with cloudAllowed.
RuntimeContext storeWithCloud() {
    RuntimeContext c;
    c.kind = RuntimeKind::steam;
    c.steamManaged = true;
    c.steamAvailable = true;
    c.updaterAllowed = false;
    c.cloudAllowed = true;
    return c;
}

// Each test drives one application object inside the test process. The quit hook counts requests
// instead of ending the process, so a test can go on after a quit and prove there was no second
// one.
class ApplicationQuit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kova::test::ensureManagedDesktop(true)) << "no display with a window manager";
        KovaApplication::setQuitForTests([this] { ++quits; });
    }
    // The application goes first, while the hook that captures this fixture is still set. The
    // module name and the store context belong to the process, so they are put back here or the
    // next test would start with this one's edition.
    void TearDown() override {
        if (app) app->shutdown();
        app.reset();
        KovaApplication::setQuitForTests({});
        kova::platform::overrideModuleFileName(nullptr);
        SteamworksRuntime::instance().redetectForTesting();
    }
    // The context is set before the application is constructed, so the application sees the chosen
    // edition from its start. Without a window, initialise is not called and getMainWindow has
    // nothing to give.
    void start(const RuntimeContext& context, bool withWindow = true) {
        SteamworksRuntime::instance().setContextForTests(context);
        app = std::make_unique<KovaApplication>();
        ASSERT_TRUE(app->ownsTheSession());
        if (withWindow) {
            app->initialise("");
            ASSERT_NE(app->getMainWindow(), nullptr);
        }
    }

    kova::test::SimWorld world;
    std::unique_ptr<KovaApplication> app;
    int quits = 0;
};

TEST_F(ApplicationQuit, TheStandaloneEditionQuitsAtOnce) {
    start(RuntimeContext{});
    app->systemRequestedQuit();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(app->isQuitPending());
}

TEST_F(ApplicationQuit, TheStoreEditionQuitsWhenThePageHasFlushedAndOnlyOnce) {
    start(storeWithCloud());
    app->systemRequestedQuit();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(app->isQuitPending());
    app->systemRequestedQuit();  // a second request while one waits
    pumpFor(300);
    EXPECT_EQ(quits, 0);
    // What steamCloudQuitReady runs on the message thread.
    auto ready = kova::steam::takeCloudQuitReadyCallback();
    // Taking the callback also empties its place, which is why the second take below finds none.
    // The test holds the only copy and runs it itself, in the page's stead.
    ASSERT_TRUE(ready);
    ready();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(app->isQuitPending());
    EXPECT_FALSE(kova::steam::takeCloudQuitReadyCallback());
    // The 5000 ms timer finds nothing left to do.
    pumpFor(6000);
    EXPECT_EQ(quits, 1);
}

TEST_F(ApplicationQuit, APageThatNeverAnswersIsCutOffAfterFiveSeconds) {
    start(storeWithCloud());
    app->systemRequestedQuit();
    // 3000 ms lies inside the 5000 ms wait, so a quit by then would be too early. The 30000 ms
    // that follow are only a ceiling for a slow machine.
    pumpFor(3000);
    EXPECT_EQ(quits, 0);
    ASSERT_TRUE(pumpUntil([&] { return quits > 0; }, 30000));
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(kova::steam::takeCloudQuitReadyCallback());
}

TEST_F(ApplicationQuit, WithoutAWindowOrWithoutCloudSettingsTheStoreEditionQuitsAtOnce) {
    start(storeWithCloud(), false);
    app->systemRequestedQuit();
    EXPECT_EQ(quits, 1);
    app->shutdown();
    app.reset();

    // A second application in the same test: the counter is not reset, so its quit at once takes
    // quits from 1 to 2.
    auto noCloud = storeWithCloud();
    noCloud.cloudAllowed = false;
    start(noCloud);
    app->systemRequestedQuit();
    EXPECT_EQ(quits, 2);
    EXPECT_FALSE(app->isQuitPending());
}

TEST_F(ApplicationQuit, TheCloudFlagOfARealStoreSessionDecidesTheWait) {
    // A store copy whose store client runs: its own session allows the cloud settings.
    kova::test::StoreInstall install(world);
    ASSERT_TRUE(install.installAll(kova::test::simTool("exit_with")));
    install.installManifest(kova::build::steamAppId);
    kova::test::SteamWorld steam(world);
    steam.setRunning(true);
    steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" +
                   std::to_string(kova::test::steamIndividual(3)) + "}");
    // Static because the override is given a pointer: the text has to stay valid until TearDown
    // clears the override.
    static const std::u16string exe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";
    kova::platform::overrideModuleFileName(exe.c_str());
    // Detection runs once the install, the manifest, the running client and the module name are
    // all in place. start() is not used here, since it would replace the detected context with one
    // made by hand.
    SteamworksRuntime::instance().redetectForTesting();
    app = std::make_unique<KovaApplication>();
    ASSERT_TRUE(app->ownsTheSession());
    app->initialise("");
    ASSERT_NE(app->getMainWindow(), nullptr);
    ASSERT_TRUE(SteamworksRuntime::instance().snapshot().cloudAllowed);
    app->systemRequestedQuit();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(app->isQuitPending());
    auto ready = kova::steam::takeCloudQuitReadyCallback();
    ASSERT_TRUE(ready);
    ready();
    EXPECT_EQ(quits, 1);
    // The session ends (Steam went away): no cloud settings to wait for.
    SteamworksRuntime::instance().shutdown();
    ASSERT_FALSE(SteamworksRuntime::instance().snapshot().cloudAllowed);
    app->systemRequestedQuit();
    EXPECT_EQ(quits, 2);
    EXPECT_FALSE(app->isQuitPending());
    EXPECT_FALSE(kova::steam::takeCloudQuitReadyCallback());
}

TEST_F(ApplicationQuit, ShutdownLeavesNoWindowAStoppedStoreRuntimeAndNoLogger) {
    start(RuntimeContext{});
    EXPECT_NE(juce::Logger::getCurrentLogger(), nullptr);
    // The runtime is shared by the whole process and earlier tests may have raised its counts, so
    // the shutdown is checked as a difference of one from the value read here.
    const int started = SteamworksRuntime::instance().initialiseCount();
    const int stopped = SteamworksRuntime::instance().shutdownCount();
    EXPECT_GE(started, 1);
    app->shutdown();
    EXPECT_EQ(app->getMainWindow(), nullptr);
    EXPECT_EQ(SteamworksRuntime::instance().shutdownCount(), stopped + 1);
    EXPECT_EQ(juce::Logger::getCurrentLogger(), nullptr);
    // Already shut down, so it is released here: TearDown would otherwise call shutdown on it a
    // second time.
    app.reset();
}

}  // namespace

namespace {

// Returns a native's answer as compact JSON, with spaces removed, so {"ok": true} compares as
// {"ok":true}. The callback writes to a local by reference, so the native must answer before it
// returns; with no answer the result is empty.
std::string answerOf(const kova::ui::NativeFunction& function, juce::Array<juce::var> args) {
    juce::String answer;
    function(args, [&](juce::var result) { answer = juce::JSON::toString(result, true).removeCharacters(" "); });
    return answer.toStdString();
}

TEST_F(ApplicationQuit, ThePagesCloseQuitsEvenWithCloseToTrayAndTheTrayNativesReachTheMainWindow) {
    start(RuntimeContext{});
    MainWindow& window = *app->getMainWindow();
    ASSERT_TRUE(window.closeToTray);
    // Work posted this way runs only when the message loop is pumped. That is why each effect
    // below is awaited with pumpUntil after the answer has already come back.
    const MessageThreadPoster post = [](std::function<void()> f) { return juce::MessageManager::callAsync(std::move(f)); };
    const auto native = [&](const char* name) { return kova::bridge::makeWindowNative(name, &window, post); };

    EXPECT_EQ(answerOf(native("windowControl"), {"close"}), "{\"ok\":true}");
    EXPECT_EQ(quits, 0);  // posted: it runs after the answer
    ASSERT_TRUE(pumpUntil([&] { return quits == 1; }));
    EXPECT_TRUE(window.isVisible());

    EXPECT_EQ(answerOf(native("hideToTray"), {}), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(answerOf(native("toggleWindow"), {}), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));

    EXPECT_EQ(answerOf(native("setCloseToTray"), {false}), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return !window.closeToTray; }));
    // Called directly and not posted, so the count goes from 1 to 2 without pumping.
    window.closeButtonPressed();  // the window's own close now quits
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(answerOf(native("setCloseToTray"), {}), "{\"ok\":true}");  // absent counts as false
    // The flag is false before and after, so there is no change to wait for. The fixed 300 ms give
    // the posted call time to run before the check.
    pumpFor(300);
    EXPECT_FALSE(window.closeToTray);
    EXPECT_EQ(answerOf(native("setCloseToTray"), {true}), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return window.closeToTray; }));
}

}  // namespace
