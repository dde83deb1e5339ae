// The store edition in the real program with the test page: the page's settings go to the
// store client's cloud and back, a conflict copy is kept, autostart goes through Steam, and
// the page's close asks the page to flush its cloud saves first, a second close asks nothing
// more, and KOVA ends when the page says it is ready or after five seconds without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kova/build_settings.h"
#include "kova/platform/registry/registry.h"
#include "program_page_test.h"
#include "tests/support/steam_world.h"

namespace {

using kova::test::waitUntil;

class CloudQuitFlow : public kova::test::ProgramPageTest {
protected:
    CloudQuitFlow() : ProgramPageTest("sim/ui_testpage") {}

    void startStoreCopy() {
        // Started by the store client: the session runs, and the settings sync through its cloud.
        ASSERT_NO_FATAL_FAILURE(program.useStoreCopy(true));
        std::ofstream(std::filesystem::path(program.path()).parent_path() / "ui" / "scenario.json") << R"({"run":"cloud-quit"})";
        startKova();
        ASSERT_TRUE(waitUntil([&] { return page("window.__kovaTest.results.cloudQuitRequests") == "0"; })) << kova->output();
    }
    // The page's answer of `name` called with the JavaScript `params`.
    std::string call(const std::string& key, const std::string& name, const std::string& params) {
        page("(window.__kovaTest.record('" + key + "', '" + name + "', " + params + "), true)");
        std::string answer;
        EXPECT_TRUE(waitUntil([&] { return !(answer = page("window.__kovaTest.results['" + key + "']")).empty(); }))
            << name << kova->output();
        return answer;
    }
};

TEST_F(CloudQuitFlow, ThePageSyncsItsSettingsKeepsACopyAndStartsWithWindowsThroughSteam) {
    ASSERT_NO_FATAL_FAILURE(startStoreCopy());
    const std::uint64_t account = kova::test::steamIndividual(11);
    const std::string id = std::to_string(account);
    kova::test::SteamWorld steam(world);
    steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" + id +
                   ",\"quota\":[1000000,900000]}");
    const std::string document = R"({"schema":"com.kova.settings","version":2,"theme":"dark"})";
    const std::string documentJs = "'" + document + "'";

    const std::string status = call("status", "steamCloudStatus", "[]");
    EXPECT_EQ(status.rfind(R"({"ok":true,"data":{"steamRunning":true,"accountId":")" + id + R"(","enabled":true)", 0), 0u)
        << status;
    EXPECT_EQ(call("missing", "steamCloudRead", "['" + id + "']"), R"({"ok":true,"data":{"result":"missing"}})");
    EXPECT_EQ(call("write", "steamCloudWrite", "[" + documentJs + ", '" + id + "']"), R"({"ok":true,"data":{"result":"ok"}})");
    EXPECT_EQ(steam.cloudFile(account), document);
    // Another device's copy arrives; the page reads it and keeps its own as a conflict copy.
    const std::string theirs = R"({"schema":"com.kova.settings","version":2,"theme":"light"})";
    steam.setCloudFile(account, theirs);
    const std::string read = call("read", "steamCloudRead", "['" + id + "']");
    EXPECT_EQ(read, R"({"ok":true,"data":{"result":"ok","text":")" + juce::String(theirs).replace("\"", "\\\"").toStdString() + "\"}}");
    const std::string copy = call("copy", "steamCloudKeepCopy", "[" + documentJs + "]");
    juce::var copyAnswer;
    ASSERT_TRUE(juce::JSON::parse(juce::String(copy), copyAnswer).wasOk()) << copy;
    const juce::File kept(copyAnswer.getProperty("data", {}).toString());
    EXPECT_TRUE(kept.getFileName().startsWith("cloud-conflict-")) << copy;
    EXPECT_EQ(kept.getParentDirectory().getFullPathName().toStdString(), world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA"));
    EXPECT_EQ(kept.loadFileAsString().toStdString(), document);

    namespace r = kova::platform::registry_host;
    ASSERT_TRUE(r::setString(r::View::User, u"Software\\Valve\\Steam", u"SteamExe", u"C:/Program Files (x86)/Steam/steam.exe"));
    EXPECT_EQ(call("autostart", "setAutostart", "[true, true]"), R"({"ok":true})");
    EXPECT_EQ(call("autostartOn", "getAutostart", "[]"), R"({"ok":true,"data":true})");
    EXPECT_EQ(call("updates", "applyUpdate", "[]"), R"({"ok":false,"error":"updates are managed by Steam"})");

    page("(window.__kovaTest.call('windowControl', ['close']), true)");
    ASSERT_TRUE(waitUntil([&] { return page("window.__kovaTest.results.cloudQuitRequests") == "1"; }, 4000)) << kova->output();
    page("(window.__kovaTest.releaseCloudQuit(), true)");
    const kova::test::ChildResult quit = kova->wait(30000);
    EXPECT_TRUE(quit.exited) << quit.out;
    kova.reset();
}

TEST_F(CloudQuitFlow, TheStoreEditionQuitsWhenThePageIsReadyAndAsksOnlyOnce) {
    ASSERT_NO_FATAL_FAILURE(startStoreCopy());

    // Two closes in a row, as an impatient user clicks; the application waits for the page
    // (at most five seconds) and asks it once.
    ASSERT_EQ(page("(window.__kovaTest.call('windowControl', ['close']), window.__kovaTest.call('windowControl', ['close']), true)"),
              "true");
    ASSERT_TRUE(waitUntil([&] { return page("window.__kovaTest.results.cloudQuitRequests") != "0"; }, 4000))
        << kova->output() << program.appLog();
    EXPECT_TRUE(kova->running()) << "KOVA waits for the page";
    EXPECT_EQ(page("window.__kovaTest.results.cloudQuitRequests"), "1");

    // The page reports twice: the second finds nothing to release.
    page("(window.__kovaTest.releaseCloudQuit(), window.__kovaTest.releaseCloudQuit(), true)");
    const kova::test::ChildResult quit = kova->wait(30000);
    EXPECT_TRUE(quit.exited) << quit.out << program.appLog();
    EXPECT_EQ(quit.exitCode, 0u) << quit.out;
    kova.reset();
    const std::string log = program.appLog();
    EXPECT_EQ(kova::test::occurrences(log, "[steam] cloud quit released by "), 1u) << log;
    EXPECT_NE(log.find("[steam] cloud quit released by the page"), std::string::npos) << log;
}

TEST_F(CloudQuitFlow, APageThatNeverAnswersIsLeftAfterFiveSeconds) {
    ASSERT_NO_FATAL_FAILURE(startStoreCopy());
    page("(window.__kovaTest.call('windowControl', ['close']), true)");
    ASSERT_TRUE(waitUntil([&] { return page("window.__kovaTest.results.cloudQuitRequests") == "1"; }, 4000)) << kova->output();
    const kova::test::ChildResult quit = kova->wait(30000);
    EXPECT_TRUE(quit.exited) << quit.out << program.appLog();
    EXPECT_EQ(quit.exitCode, 0u) << quit.out;
    kova.reset();
    const std::string log = program.appLog();
    EXPECT_EQ(kova::test::occurrences(log, "[steam] cloud quit released by "), 1u) << log;
    EXPECT_NE(log.find("[steam] cloud quit released by the 5000 ms wait"), std::string::npos) << log;
}

}  // namespace
