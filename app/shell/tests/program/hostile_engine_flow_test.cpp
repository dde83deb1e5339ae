// KOVA against an engine that answers with deeply nested JSON: a getStatus and a getRoutes
// reply and a meter frame nested a million levels deep. KOVA stays up, logs each once, closes
// those connections and goes on with the well-formed replies and frames that follow.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "program_page_test.h"

namespace {

using kova::test::occurrences;
using kova::test::waitUntil;

class HostileEngineFlow : public kova::test::ProgramPageTest {
protected:
    HostileEngineFlow() : ProgramPageTest("sim/ui_testpage") {}

    // The fake engine where KOVA starts its engine from, with its script and options.
    void installHostileEngine(const std::string& script, const std::string& args) {
        const std::string target = kova::test::installPath(world, "engine\\kova_engine.exe");
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(kova::test::simTool("fake_engine"), target);
        kova::test::writeFile(world.root() + "/hostile.script", script);
        std::filesystem::create_directories(world.root() + "/fake_engine");
        kova::test::writeFile(world.root() + "/fake_engine/installed.args", "--script " + world.root() + "/hostile.script " + args);
    }
    int eventsNamed(const std::string& name, const std::string& with = "") {
        const std::string count = page("window.__kovaTest.events.filter(function (e) { return e.name === '" + name +
                                       "' && JSON.stringify(e.payload).indexOf('" + with + "') >= 0; }).length");
        return count.empty() ? 0 : std::stoi(count);
    }
};

TEST_F(HostileEngineFlow, DeepRepliesAndFramesCostTheirConnectionAndNothingElse) {
    installHostileEngine("getStatus nest 0 { 1000000 1\n"
                         "getStatus reply 0 {\"ok\":true,\"data\":{\"running\":true,\"graphReady\":true,\"wasapiReady\":true,"
                         "\"wasapiRate\":48000,\"wasapiChannels\":2,\"cableCount\":10,\"outputDevice\":\"Speakers\"}}\n"
                         "getRoutes nest 0 [ 1000000 1\n",
                         "--meter-hz 30 --meter-nest 1000000 --meter-nest-kind [ --meter-nest-frames 1");
    std::ofstream(kova::test::installPath(world, "ui\\scenario.json")) << R"({"run":"events"})";
    ASSERT_NE(startKovaAndWaitForPage(), 0ul);

    // The well-formed status after the deep one reaches the page, and so do meter frames.
    ASSERT_TRUE(waitUntil([&] { return eventsNamed("engineState", "\"running\":true") > 0; }, 30000))
        << kova->output() << program.appLog();
    ASSERT_TRUE(waitUntil([&] { return eventsNamed("cablesActive") > 0; }, 30000)) << kova->output() << program.appLog();
    ASSERT_TRUE(waitUntil([&] { return occurrences(program.appLog(), "nested deeper than 128 levels") >= 3; }, 30000))
        << program.appLog();
    const std::string log = program.appLog();
    EXPECT_EQ(occurrences(log, "[EngineClient] kova-engine-client-status: a reply nested deeper than 128 levels"), 1u) << log;
    EXPECT_EQ(occurrences(log, "[EngineClient] kova-engine-client: a reply nested deeper than 128 levels"), 1u) << log;
    EXPECT_EQ(occurrences(log, "[MeterStream] a frame nested deeper than 128 levels"), 1u) << log;
    EXPECT_TRUE(kova->running()) << kova->output();
}

}  // namespace
