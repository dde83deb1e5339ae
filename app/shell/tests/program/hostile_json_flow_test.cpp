// The real program given outside JSON of a megabyte and more, shaped so that a nesting count
// which follows the grammar passes it while JUCE's reader would nest it without end: an update
// check answer from the service and the user's telemetry.json. KOVA stays up, says what it
// refused, and goes on: the check fails and the next one runs; telemetry.json is moved aside
// once for a fresh install id.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <fstream>

#include "program_page_test.h"
#include "tests/support/fake_update_service.h"
#include "common/json/tests/hostile_json.h"

namespace {

namespace fs = std::filesystem;
using kova::test::waitUntil;

class HostileJsonFlow : public kova::test::ProgramPageTest {
protected:
    HostileJsonFlow() : ProgramPageTest("sim/ui_testpage") {}
    void TearDown() override {
        if (shell) shell->kill(SIGKILL);
        ProgramPageTest::TearDown();
    }
    // Installation 1.0.0.0, this build's KOVA.exe and the test page, started in the user's session.
    bool installAndStart(const std::function<void()>& beforeStart = {}) {
        if (!kova::test::installReleaseWithThisProgram(world)) return false;
        if (beforeStart) beforeStart();
        start();
        return waitUntil([&] { return page("typeof window.__kovaTest.call") == "\"function\""; });
    }
    void start() {
        kova::test::ChildOptions inSession = program.options();
        inSession.env["KOVA_SIM_SESSION"] = "1";
        if (!shell)
            shell = std::make_unique<kova::test::Child>(world, world.hostPath("C:\\Windows\\explorer.exe"),
                                                        std::vector<std::string>{"--shell"}, inSession);
        inSession.env["KOVA_WEBVIEW_TEST_CONTROL"] = control;
        kova = std::make_unique<kova::test::Child>(world, kova::test::installPath(world, "KOVA.exe"), std::vector<std::string>{},
                                                   inSession);
    }
    // The update client's state and result once a check the page asks for has answered.
    std::string checkOnce(int round) {
        const std::string slot = "window.__check" + std::to_string(round);
        page("(window.__kovaTest.call('getUpdateStatus', []).then(async function (before) {"
             "  const was = (before && before.data && before.data.lastCheckedMs) || 0;"
             "  const wasResult = before && before.data && before.data.lastResult;"
             "  await window.__kovaTest.call('checkForUpdates', []);"
             "  for (;;) {"
             "    const a = await window.__kovaTest.call('getUpdateStatus', []);"
             "    const d = a && a.data;"
             "    if (d && d.state !== 'checking' && ((d.lastCheckedMs || 0) > was || d.lastResult !== wasResult)) { " + slot + " = d; return; }"
             "    await new Promise(function (r) { setTimeout(r, 100); });"
             "  }"
             "}), true)");
        if (!waitUntil([&] { return page(slot + " ? " + slot + ".state : ''").size() > 2; }, 60000)) return {};
        return page("[" + slot + ".state, " + slot + ".lastResult]");
    }
    std::string telemetryJson() const { return world.hostPath(std::string(kova::test::SimWorld::kLocalAppData) + "\\KOVA\\telemetry.json"); }
    std::size_t count(const std::string& text, const std::string& line) const {
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    kova::test::FakeUpdateService service{world};
    std::unique_ptr<kova::test::Child> shell;
};

TEST_F(HostileJsonFlow, AHostileCheckAnswerFailsThatCheckAndTheNextOneRuns) {
    ASSERT_NE(service.port(), 0);
    ASSERT_TRUE(installAndStart()) << kova->output();
    int round = 0;
    const std::string refused = "[UpdateClient] the update check answer was refused: ";
    const std::string noText = "[Service] the answer to GET /v1/update/check was refused: ";
    // An answer holding a NUL byte is no text: the check counts as offline and the line says why.
    {
        const std::string body = world.root() + "/nul-answer.json";
        static constexpr char kNulAnswer[] = "{\"updates\":[\"a\0b\"]}";
        kova::test::writeFile(body, std::string(kNulAnswer, sizeof kNulAnswer - 1));
        service.setScenario("{\"GET /v1/update/check\":{\"bodyFile\":\"" + body + "\"}}");
        EXPECT_EQ(checkOnce(++round), R"(["idle","offline"])") << program.appLog();
        EXPECT_TRUE(waitUntil([&] { return program.appLog().find(noText + "a NUL byte at byte 14") != std::string::npos; }))
            << program.appLog();
    }
    for (const auto& shape : kova::test::hostileJsonCases()) {
        if (shape.validJson) continue;
        const std::string body = world.root() + "/hostile-answer.json";
        kova::test::writeFile(body, shape.text);
        service.setScenario("{\"GET /v1/update/check\":{\"bodyFile\":\"" + body + "\"}}");
        const std::size_t before = count(program.appLog(), refused);
        const std::size_t noTextBefore = count(program.appLog(), noText);
        // Text that is not UTF-8 is no answer at all (the check counts as offline); the rest the
        // JSON door refuses, with a line that names the answer and why.
        const bool utf8 = shape.text.find('\xC0') == std::string::npos;
        EXPECT_EQ(checkOnce(++round), utf8 ? R"(["error","invalid_update_response"])" : R"(["idle","offline"])")
            << shape.what << "\n" << program.appLog();
        ASSERT_TRUE(kova->running()) << shape.what << "\n" << kova->output();
        if (utf8) {
            EXPECT_TRUE(waitUntil([&] { return count(program.appLog(), refused) == before + 1; })) << shape.what << "\n" << program.appLog();
        } else {
            EXPECT_TRUE(waitUntil([&] { return count(program.appLog(), noText) == noTextBefore + 1; })) << shape.what << "\n" << program.appLog();
        }
        // The next check, with an answer that offers nothing, runs and is read.
        service.setScenario(R"({"GET /v1/update/check":{"body":"{\"updates\":[]}"}})");
        EXPECT_EQ(checkOnce(1000 + round), R"(["idle","ok"])") << shape.what << "\n" << program.appLog();
    }
    // What the program said, for the record of the run.
    std::istringstream log(program.appLog());
    for (std::string line; std::getline(log, line);)
        if (line.find(refused) != std::string::npos) std::printf("%s\n", line.c_str());
}

TEST_F(HostileJsonFlow, APageCallTheDoorRefusesIsAnsweredWithAnErrorAndALine) {
    ASSERT_TRUE(installAndStart()) << kova->output();
    const struct {
        const char* what;
        std::string params;
        const char* why;
    } rows[] = {
        {"U+0000", "['a\\u0000b']", "U+0000 in string"},
        {"empty key", "[{'': 1}]", "empty key"},
        {"nested past the bound", "[JSON.parse('['.repeat(130) + ']'.repeat(130))]", "nested too deeply"},
        // A 3.8 MB frame of 300 000 keys: refused at the bound, not read for a minute.
        {"300 000 keys", "[Object.fromEntries(Array.from({length: 300000}, function (_, i) { return ['k' + i, i]; }))]",
         "too many distinct keys"},
    };
    int round = 0;
    for (const auto& row : rows) {
        const std::string slot = "window.__refused" + std::to_string(++round);
        page("(window.__kovaTest.call('getUpdateStatus', " + row.params + ").then(function (a) { " + slot + " = a; }), true)");
        // Well short of the minute a read of every key took, and long enough for the page to
        // build and send the frame on a loaded machine (the door's cost is its benchmark's).
        ASSERT_TRUE(waitUntil([&] { return page(slot + " ? 1 : 0") == "1"; }, 15000)) << row.what << "\n" << program.appLog();
        EXPECT_EQ(page(slot + ".ok"), "false") << row.what;
        EXPECT_NE(page(slot + ".error").find(std::string("invalid arguments: ") + row.why), std::string::npos)
            << row.what << ": " << page(slot + ".error");
        const std::string line = std::string("[WebView] the page's call of \"getUpdateStatus\" was refused (") + row.why;
        EXPECT_TRUE(waitUntil([&] { return program.appLog().find(line) != std::string::npos; })) << row.what << "\n" << program.appLog();
    }
    // The next call is read and answered as ever.
    page("(window.__kovaTest.call('getUpdateStatus', []).then(function (a) { window.__after = a; }), true)");
    EXPECT_TRUE(waitUntil([&] { return page("window.__after ? window.__after.ok : null") == "true"; })) << program.appLog();
    EXPECT_TRUE(kova->running()) << kova->output();
}

// Windows editors write a byte-order mark: the files read as the updater reads them.
TEST_F(HostileJsonFlow, FilesWithAByteOrderMarkReadAsTheUpdaterReadsThem) {
    ASSERT_NE(service.port(), 0);
    const std::string versions = kova::test::installPath(world, "versions.json");
    ASSERT_TRUE(installAndStart([&] { kova::test::writeFile(versions, "\xEF\xBB\xBF" + kova::test::readFile(versions)); }))
        << kova->output();
    service.setScenario(R"({"GET /v1/update/check":{"body":"{\"updates\":[]}"}})");
    EXPECT_EQ(checkOnce(1), R"(["idle","ok"])") << program.appLog();
    bool asked = false;
    for (const std::string& line : service.requestLines()) asked = asked || line.find("/v1/update/check") != std::string::npos;
    EXPECT_TRUE(asked);
    EXPECT_EQ(program.appLog().find("versions.json was refused"), std::string::npos) << program.appLog();

    // The install identity, its file given a byte-order mark, is the same at the next start.
    ASSERT_TRUE(waitUntil([&] { return kova::test::readFile(telemetryJson()).find("\"installId\"") != std::string::npos; }));
    kova->kill(SIGKILL);
    kova.reset();
    const std::string identity = kova::test::readFile(telemetryJson());
    kova::test::writeFile(telemetryJson(), "\xEF\xBB\xBF" + identity);
    start();
    ASSERT_TRUE(waitUntil([&] { return page("typeof window.__kovaTest.call") == "\"function\""; })) << kova->output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(program.appLog().find("[Telemetry] telemetry.json was refused ("), std::string::npos) << program.appLog();
    EXPECT_FALSE(fs::exists(telemetryJson() + ".unreadable"));
    const std::string after = kova::test::readFile(telemetryJson());
    const auto idOf = [](const std::string& text) {
        const std::size_t at = text.find("\"installId\"");
        return at == std::string::npos ? std::string() : text.substr(at, 60);
    };
    EXPECT_FALSE(idOf(identity).empty()) << identity;
    EXPECT_EQ(idOf(after), idOf(identity)) << after;
}

TEST_F(HostileJsonFlow, AHostileTelemetryJsonIsMovedAsideOnceForAFreshId) {
    const auto shapes = kova::test::hostileJsonCases();
    ASSERT_TRUE(installAndStart([&] { kova::test::writeFile(telemetryJson(), shapes.front().text); })) << kova->output();
    const std::string refused = "[Telemetry] telemetry.json was refused (";
    ASSERT_TRUE(waitUntil([&] { return program.appLog().find(refused) != std::string::npos; }))
        << program.appLog() << kova->output() << "aside: " << fs::exists(telemetryJson() + ".unreadable")
        << " file: " << kova::test::readFile(telemetryJson()).substr(0, 100);
    EXPECT_NE(program.appLog().find("; moved aside to telemetry.json.unreadable; a new install id is made"), std::string::npos)
        << program.appLog();
    EXPECT_EQ(kova::test::readFile(telemetryJson() + ".unreadable"), shapes.front().text);
    ASSERT_TRUE(waitUntil([&] { return kova::test::readFile(telemetryJson()).find("\"installId\"") != std::string::npos; }));
    const std::string fresh = kova::test::readFile(telemetryJson());
    // Well past the moment the old reader died.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(kova->running()) << kova->output();

    // The next start reads the new id: nothing is refused again.
    kova->kill(SIGKILL);
    kova.reset();
    start();
    ASSERT_TRUE(waitUntil([&] { return page("typeof window.__kovaTest.call") == "\"function\""; })) << kova->output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(kova->running()) << kova->output();
    EXPECT_EQ(count(program.appLog(), refused), 1u) << program.appLog();
    EXPECT_EQ(kova::test::readFile(telemetryJson()), fresh);
}

TEST_F(HostileJsonFlow, AHostileVersionsJsonStopsTheCheckAndSaysSo) {
    ASSERT_NE(service.port(), 0);
    // versions.json is read up to 64 KiB: the shapes at that size.
    const auto shape = kova::test::hostileJsonCases(65000).front();
    ASSERT_TRUE(installAndStart([&] { kova::test::writeFile(kova::test::installPath(world, "versions.json"), shape.text); }))
        << kova->output();
    page("(window.__kovaTest.call('checkForUpdates', []).then(function (a) { window.__versions = a; }), true)");
    EXPECT_TRUE(waitUntil([&] { return page("window.__versions ? 1 : 0") == "1"; })) << program.appLog();
    EXPECT_TRUE(waitUntil([&] { return program.appLog().find("[UpdateClient] versions.json was refused (") != std::string::npos; }))
        << program.appLog();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(kova->running()) << kova->output();
    // Without the installed versions no check is asked of the service.
    for (const std::string& line : service.requestLines()) EXPECT_EQ(line.find("/v1/update/check"), std::string::npos) << line;
    // The installation's file is left as it was.
    EXPECT_EQ(kova::test::readFile(kova::test::installPath(world, "versions.json")), shape.text);
}

}  // namespace
