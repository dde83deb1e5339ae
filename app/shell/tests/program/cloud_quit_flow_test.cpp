// The store edition in the real program with the test page: the page's settings go to the
// store client's cloud and back, a conflict copy is kept, autostart goes through Steam, and
// the page's close asks the page to flush its cloud saves first, a second close asks nothing
// more, and KOVA ends when the page says it is ready or after five seconds without it. What a
// hostile machine of the account leaves in the cloud, or a page's badly cut text, neither
// ends KOVA nor leaves the cloud with what the read refuses, and a cloud file the read
// refuses is kept before the page's write replaces it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kova/build_settings.h"
#include "kova/platform/registry/registry.h"
#include "program_page_test.h"
#include "kova/platform/text.h"
#include "tests/support/deep_json.h"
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

TEST_F(CloudQuitFlow, WhatTheCloudOrThePageHoldsNeverEndsKovaNorLeavesAFileTheReadRefuses) {
    ASSERT_NO_FATAL_FAILURE(startStoreCopy());
    const std::uint64_t account = kova::test::steamIndividual(12);
    const std::string id = "'" + std::to_string(account) + "'";
    kova::test::SteamWorld steam(world);
    steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" + std::to_string(account) +
                   ",\"quota\":[20000000,19000000]}");
    const std::string invalid = R"({"ok":true,"data":{"result":"invalid"}})";
    const std::string ok = R"({"ok":true,"data":{"result":"ok"}})";
    const std::string copyError = R"({"ok":false,"error":"the conflict copy could not be written"})";

    // Another machine's cloud file of 10^5 levels; the page hands over as deep a text itself.
    steam.setCloudFile(account, kova::test::nestedJson(100000, false));
    EXPECT_EQ(call("deepRead", "steamCloudRead", "[" + id + "]"), invalid);
    const std::string deepObjects = "'{\"k\":'.repeat(100000) + '{}' + '}'.repeat(100000)";
    EXPECT_EQ(call("deepWrite", "steamCloudWrite", "[" + deepObjects + ", " + id + "]"), invalid);
    EXPECT_EQ(call("deepCopy", "steamCloudKeepCopy", "['['.repeat(100000) + ']'.repeat(100000)]"), copyError);
    EXPECT_TRUE(kova->running()) << kova->output();

    // A name cut in the middle of an emoji is refused whole; the good cloud copy stays readable.
    const std::string good = R"({"schema":"com.kova.settings","version":2,"name":"intact"})";
    steam.setCloudFile(account, good);
    EXPECT_EQ(call("cutWrite", "steamCloudWrite", R"(['{"schema":"com.kova.settings","version":2,"name":"a\ud83cb"}', )" + id + "]"),
              invalid);
    EXPECT_EQ(call("cutCopy", "steamCloudKeepCopy", R"(['{"schema":"com.kova.settings","version":2,"name":"a\ud83cb"}'])"),
              copyError);
    EXPECT_EQ(steam.cloudFile(account), good);
    EXPECT_EQ(call("cutRead", "steamCloudRead", "[" + id + "]").rfind(R"({"ok":true,"data":{"result":"ok")", 0), 0u);
    // A whole emoji goes up as its four bytes.
    EXPECT_EQ(call("emojiWrite", "steamCloudWrite", R"(['{"schema":"com.kova.settings","version":2,"name":"a\u{1F3B5}b"}', )" + id + "]"),
              ok);
    EXPECT_EQ(steam.cloudFile(account), "{\"schema\":\"com.kova.settings\",\"version\":2,\"name\":\"a\xF0\x9F\x8E\xB5" "b\"}");
    EXPECT_EQ(call("versionTrue", "steamCloudWrite", R"(['{"schema":"com.kova.settings","version":true}', )" + id + "]"), invalid);

    // A newer release's settings are kept as they are before this release's write replaces them.
    const std::string newer = R"({"schema":"com.kova.settings","version":3,"theme":"from-a-newer-release"})";
    steam.setCloudFile(account, newer);
    EXPECT_EQ(call("newerRead", "steamCloudRead", "[" + id + "]"), invalid);
    EXPECT_EQ(call("overNewer", "steamCloudWrite", "['" + good + "', " + id + "]"), ok);
    EXPECT_EQ(steam.cloudFile(account), good);
    const std::filesystem::path settings = world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA");
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(settings))
        if (entry.path().filename().string().rfind("cloud-refused-", 0) == 0) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kova::test::readFile(kept[0].string()), newer);

    // The page's diagnostics reach the log as well-formed UTF-8.
    EXPECT_EQ(call("cutLog", "logDiagnostic", R"(['cut a\ud83cb'])"), R"({"ok":true,"data":true})");
    ASSERT_TRUE(waitUntil([&] { return program.appLog().find("cut a") != std::string::npos; })) << program.appLog();
    const std::string log = program.appLog();
    std::u16string wide;
    EXPECT_TRUE(kova::platform::utf8ToUtf16(log, wide)) << "app.log is not UTF-8";
    // JUCE holds the lone surrogate as ED A0 BC: three ill-formed subparts, each one U+FFFD.
    EXPECT_NE(log.find("[ui] cut a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"), std::string::npos) << log;
    EXPECT_NE(log.find("[steam] the cloud file this release cannot read was kept as "), std::string::npos) << log;
    EXPECT_TRUE(kova->running()) << kova->output();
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
