// The application's start before its window: the web view's environment, the log, the notice.
#include "app/shell/startup/application_startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kova/platform/processes/environment.h"
#include "tests/support/sim_world.h"

namespace {

const std::string kBase =
    "--disable-features=CalculateNativeWinOcclusion --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// The variable is read into eight units including the terminator. "1234567" just fits and turns
// debugging on; "12345678" needs nine, so it counts as off although it starts with '1'. Empty and
// unset both give length 0, and " 1" fails on its first unit.
TEST(ApplicationStartup, TheDebuggingSwitchOfTheWebView) {
    struct Case {
        const char* value;  // null: unset
        bool debugging;
    };
    const Case cases[] = {{"1", true},         {"1abc", true}, {"1234567", true}, {"12345678", false},
                          {"0", false},        {"", false},    {nullptr, false},  {" 1", false}};
    ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "inherited", 1);
    for (const Case& c : cases) {
        if (c.value) ::setenv("KOVA_WEBVIEW_DEBUG", c.value, 1);
        else ::unsetenv("KOVA_WEBVIEW_DEBUG");
        // The "inherited" value set before the loop must be gone: the browser arguments are
        // replaced, not appended to.
        const std::string expected = kBase + (c.debugging ? " --remote-debugging-port=9222" : "");
        EXPECT_EQ(kova::app::prepareWebViewEnvironment().toStdString(), expected) << (c.value ? c.value : "unset");
        const std::u16string set = kova::platform::environmentVariable(u"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
        EXPECT_EQ(std::string(set.begin(), set.end()), expected) << (c.value ? c.value : "unset");
        // Read once through the platform layer and once with getenv, so the value must have
        // reached the process's real environment.
        EXPECT_EQ(std::string(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")), expected);
    }
}

TEST(ApplicationStartup, TheLogKeepsTheTailOfEarlierRunsAndOpensWithTheWelcome) {
    kova::test::SimWorld world;
    const std::string path = world.kovaDataDir() + "/app.log";
    std::string older;
    // 300 * 1024 is 307200 bytes, more than the 262144 kept, so opening the log has to cut it.
    for (int i = 0; older.size() < 300 * 1024; ++i) older += "earlier line " + std::to_string(i) + "\n";
    kova::test::writeFile(path, older);
    EXPECT_EQ(kova::app::applicationLogFile().getFullPathName().toStdString(), path);
    {
        // The block destroys the logger before the file is read back.
        auto log = kova::app::openApplicationLog();
        ASSERT_NE(log, nullptr);
        log->logMessage("after");
    }
    const std::string text = kova::test::readFile(path);
    const std::size_t welcome = text.find("KOVA 0.1.9 starting");
    ASSERT_NE(welcome, std::string::npos);
    // JUCE puts a line break and a line of stars before the welcome text.
    const std::string header = "\r\n**********************************************************\r\n";
    // Guards the unsigned subtraction below, which would wrap if the welcome stood too near the
    // start.
    ASSERT_GE(welcome, header.size());
    EXPECT_EQ(text.substr(welcome - header.size(), header.size()), header);
    const std::string kept = text.substr(0, welcome - header.size());
    EXPECT_LE(kept.size(), 262144u);
    // The cut moves forward to a line break, so a little less than the limit survives. A line here
    // has at most 19 bytes (13 of text, five digits, the line feed), well within the 64 allowed.
    EXPECT_GT(kept.size(), 262144u - 64);
    EXPECT_EQ(older.compare(older.size() - kept.size(), kept.size(), kept), 0);  // its tail
    EXPECT_EQ(kept.rfind("\nearlier line ", 0), 0u);  // from a line break on (JUCE keeps the break)
    EXPECT_NE(text.find("after", welcome), std::string::npos);
}

// The option is found as a substring, so quoting and position do not matter, but the spelling
// does: "minimised" is not accepted.
TEST(ApplicationStartup, StartMinimizedAnywhereOnTheCommandLine) {
    EXPECT_TRUE(kova::app::asksToStartMinimized("--start-minimized"));
    EXPECT_TRUE(kova::app::asksToStartMinimized("\"C:\\x\\KOVA.exe\" --other --start-minimized"));
    EXPECT_FALSE(kova::app::asksToStartMinimized("--start-minimised"));
    EXPECT_FALSE(kova::app::asksToStartMinimized(""));
}

TEST(ApplicationStartup, TheStoreNoticeHasItsTitleTextFlagsAndOwner) {
    kova::test::SimWorld world;
    // An arbitrary owner value, never used as a real window; it only has to turn up in the log as
    // 4660, which is 0x1234.
    kova::app::showLaunchFromStoreNotice(reinterpret_cast<kova::platform::HWND>(0x1234));
    // 65600 is MB_SETFOREGROUND (65536) plus MB_ICONINFORMATION (64).
    EXPECT_EQ(kova::test::readFile(world.root() + "/log/notices.log"),
              "{\"title\":\"Launch KOVA from Steam\",\"text\":\"KOVA is already running outside Steam. Quit KOVA and "
              "launch it from Steam to use that install. Your audio keeps running until then, and your settings carry "
              "over.\",\"flags\":65600,\"owner\":4660}\n");
}

}  // namespace
