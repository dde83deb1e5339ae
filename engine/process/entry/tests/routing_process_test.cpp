// Per-application routing in the engine program: a stand-in application playing to the
// default endpoint is routed to a cable over the control pipe, its tone reaches that cable in
// the engine, getRoutes reports it, and a clear sends it back to the speakers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "engine/process/manifest/session_manifest.h"
#include "engine/routing/running_audio_apps.h"
#include "engine/routing/tests/catalogue_fixtures.h"
#include "kova/platform/clock.h"
#include "kova/platform/text.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

const std::string kRoutingSpeakers = "{0.0.0.00000000}.{routing-speakers}";
constexpr const char* kToneApp = "C:\\Apps\\Tone\\tone.exe";
constexpr const char* kToneId = "c:/apps/tone/tone.exe";

class RoutingProcess : public test::EngineProcessTest {
protected:
    RoutingProcess() : EngineProcessTest(kRoutingSpeakers) {}

    void SetUp() override {
        EngineProcessTest::SetUp();
        if (HasFatalFailure()) return;
        SessionManifest session = test::sessionOfTenCables();
        session.cables[4].muted = false;
        test::writeFile(world.kovaDataDir() + "/engine_session.ndjson", serializeSessionManifest(session));
    }
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    std::string request(const std::string& json) {
        const std::string out =
            test::runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", json}).out;
        const std::size_t at = out.find("reply ");
        if (at == std::string::npos) return "no reply: " + out;
        return out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    // The left peak of the cable's input in the engine, NaN when the reply lacks it.
    double cablePeak(std::uint32_t cable) {
        const std::string reply = request(R"({"cmd":"getCables"})");
        const std::size_t at = reply.find("{\"cable\":" + std::to_string(cable) + ",");
        const std::size_t peak = at == std::string::npos ? at : reply.find("\"peakL\":", at);
        return peak == std::string::npos ? std::nan("") : std::strtod(reply.c_str() + peak + 8, nullptr);
    }
    static bool eventually(const std::function<bool()>& done, int timeoutMs = 30000) {
        const platform::ULONGLONG end = platform::GetTickCount64() + static_cast<platform::ULONGLONG>(timeoutMs);
        while (!done()) {
            if (platform::GetTickCount64() > end) return false;
            platform::Sleep(100);
        }
        return true;
    }
    static bool playsOn(const std::string& endpointId, const std::string& appId) {
        std::u16string id;
        platform::utf8ToUtf16(endpointId, id);
        for (const AppEntry& entry : listEndpointAudioApps(id))
            if (entry.id == appId) return true;
        return false;
    }

    std::unique_ptr<test::Child> engine;
};

TEST_F(RoutingProcess, ARoutedApplicationsToneReachesItsCableAndAClearReturnsIt) {
    catalogue_test::SimApp tone(world, catalogue_test::installSimApp(world, kToneApp));
    ASSERT_TRUE(tone.openAndPlay());
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    ASSERT_TRUE(eventually([&] { return playsOn(kRoutingSpeakers, kToneId); }));
    EXPECT_LT(cablePeak(4), 0.01) << "nothing plays into cable 4 yet";

    EXPECT_EQ(request(R"({"cmd":"setRoute","channelId":"cable-4","appIds":["c:/apps/tone/tone.exe"]})"),
              R"({"ok":true,"appsRequested":1,"unsupported":false,"reason":"applied",)"
              R"("info":"applied; query getRoutes for per-app honored/pending state"})");
    EXPECT_TRUE(eventually([&] { return cablePeak(4) > 0.1; })) << engine->output();
    EXPECT_FALSE(playsOn(kRoutingSpeakers, kToneId));
    EXPECT_TRUE(eventually([&] {
        return request(R"({"cmd":"getRoutes"})") ==
               R"({"ok":true,"data":[{"cable":4,"apps":[{"id":"c:/apps/tone/tone.exe","name":"tone",)"
               R"("honored":true,"running":true}]}]})";
    })) << request(R"({"cmd":"getRoutes"})");

    EXPECT_EQ(request(R"({"cmd":"setRoute","cable":4,"appIds":[]})"),
              R"({"ok":true,"appsRequested":0,"unsupported":false,"reason":"applied",)"
              R"("info":"applied; query getRoutes for per-app honored/pending state"})");
    EXPECT_TRUE(eventually([&] { return playsOn(kRoutingSpeakers, kToneId); }));
    EXPECT_TRUE(eventually([&] { return cablePeak(4) < 0.01; })) << "the cable's peak decays once the tone left";
    EXPECT_EQ(request(R"({"cmd":"getRoutes"})"), R"({"ok":true,"data":[]})");
}

// The engine killed while a clear is on the journal but not yet in the manifest (its pass
// held in a stuck policy call): the next start completes the clear and retires the line.
TEST_F(RoutingProcess, AClearInterruptedByAKilledEngineCompletesAtTheNextStart) {
    catalogue_test::SimApp tone(world, catalogue_test::installSimApp(world, kToneApp));
    ASSERT_TRUE(tone.openAndPlay());
    engine = startEngine();
    const std::string manifest = world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA\\routing_manifest.json");
    const std::string journal = world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA\\routing_clear_pending.json");
    ASSERT_NE(request(R"({"cmd":"setRoute","cable":4,"appIds":["c:/apps/tone/tone.exe"]})").find("\"applied\""),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return !playsOn(kRoutingSpeakers, kToneId); }));
    // The manifest is saved after the route takes effect, and may trail it on a loaded machine.
    ASSERT_TRUE(eventually([&] { return test::readFile(manifest).find(kToneId) != std::string::npos; }))
        << test::readFile(manifest);

    std::filesystem::create_directories(world.root() + "/policy");
    test::writeFile(world.root() + "/policy/call-delay-ms", "20000");
    ASSERT_NE(request(R"({"cmd":"setRoute","cable":4,"appIds":[]})").find("\"applied\""), std::string::npos);
    EXPECT_EQ(test::readFile(journal), "{\"cable\":4}\r\n") << "on disk before the reply";
    platform::Sleep(600);  // the pass is inside its first policy call
    engine->kill(9);
    engine->wait(10000);
    EXPECT_NE(test::readFile(manifest).find(kToneId), std::string::npos) << "the manifest was not saved";
    ASSERT_TRUE(test::fileExists(journal));

    std::remove((world.root() + "/policy/call-delay-ms").c_str());
    engine = startEngine();
    EXPECT_TRUE(eventually([&] { return !test::fileExists(journal); })) << engine->output();
    EXPECT_EQ(test::readFile(manifest).find(kToneId), std::string::npos);
    EXPECT_TRUE(eventually([&] { return playsOn(kRoutingSpeakers, kToneId); }));
    EXPECT_TRUE(engine->waitForOutput("[router] recovered 1 pending cable clear(s); 1 route(s) marked revert-pending\n",
                                      10000))
        << engine->output();
    EXPECT_EQ(request(R"({"cmd":"getRoutes"})"), R"({"ok":true,"data":[]})");
}

// Fault mended: the engine killed at any point of a run of setRoute calls (the policy set,
// the manifest not yet written) leaves no redirect that clearing its cables cannot undo.
TEST_F(RoutingProcess, AClearAfterAKillAtAnyPointOfSetRouteCallsLeavesTheCablesSilent) {
    catalogue_test::SimApp tone(world, catalogue_test::installSimApp(world, kToneApp));
    ASSERT_TRUE(tone.openAndPlay());
    const unsigned seed = static_cast<unsigned>(platform::GetTickCount64());
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string cable4 = platform::narrow(sim::audio::virtualEndpointId(4, 0));
    const std::string cable5 = platform::narrow(sim::audio::virtualEndpointId(5, 0));
    // A slow audio service widens the time between a policy call and the manifest save.
    std::filesystem::create_directories(world.root() + "/policy");
    const std::string delay = world.root() + "/policy/call-delay-ms";
    int calls = 0;
    for (int round = 0; calls < 50; ++round) {
        engine = startEngine();
        test::writeFile(delay, "100");
        const int count = std::min<int>(1 + static_cast<int>(random() % 10), 50 - calls);
        for (int i = 0; i < count; ++i, ++calls) {
            const std::string cable = (calls % 2) == 0 ? "4" : "5";
            ASSERT_NE(request(R"({"cmd":"setRoute","cable":)" + cable + R"(,"appIds":["c:/apps/tone/tone.exe"]})")
                          .find("\"applied\""),
                      std::string::npos);
        }
        platform::Sleep(static_cast<platform::DWORD>(random() % 900));  // anywhere in the passes, or after them
        engine->kill(9);
        engine->wait(10000);
        std::remove(delay.c_str());

        engine = startEngine();
        for (const char* cable : {"4", "5"})
            EXPECT_NE(request(std::string(R"({"cmd":"setRoute","cable":)") + cable + R"(,"appIds":[]})")
                          .find("\"applied\""),
                      std::string::npos);
        EXPECT_TRUE(eventually([&] { return playsOn(kRoutingSpeakers, kToneId); }, 10000))
            << "round " << round << " after " << count << " call(s)\n" << engine->output();
        EXPECT_FALSE(playsOn(cable4, kToneId) || playsOn(cable5, kToneId)) << "round " << round;
        EXPECT_TRUE(eventually([&] { return request(R"({"cmd":"getRoutes"})") == R"({"ok":true,"data":[]})"; }, 10000))
            << request(R"({"cmd":"getRoutes"})");
        engine->writeStdin("\n");
        engine->wait(30000);
        if (HasFailure()) return;
    }
}

// Fault mended: a cable's route moved from a running application to one that is not running,
// the engine killed every few milliseconds across the router's pass after the reply: each
// restart lists the old route or the new one, never none, and no temporary is left.
TEST_F(RoutingProcess, AMovedRouteSurvivesAKillAtAnyMomentAfterItsReply) {
    catalogue_test::SimApp tone(world, catalogue_test::installSimApp(world, kToneApp));
    ASSERT_TRUE(tone.openAndPlay());
    const std::string folder = world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA");
    const std::string manifest = folder + "/routing_manifest.json";
    const std::string intents = folder + "/routing_route_intents.json";
    const std::string routedTone = R"({"ok":true,"data":[{"cable":4,"apps":[{"id":"c:/apps/tone/tone.exe")";
    const std::string toneLine = R"({"app_id":"c:/apps/tone/tone.exe","display_name":"tone")";
    const std::string routedOther = R"({"ok":true,"data":[{"cable":4,"apps":[{"id":"c:/apps/other/other.exe")";
    // Each policy call of the pass takes 12 ms, so the pass (three clears, then the save) lies
    // some 60 to 110 ms after the reply here; the kills step from the reply to past its end.
    std::filesystem::create_directories(world.root() + "/policy");
    const std::string delay = world.root() + "/policy/call-delay-ms";
    constexpr int kTrials = 40;
    constexpr int kStepMs = 5;
    int onTone = 0, onOther = 0, onNeither = 0;
    // What a kill between a write and its rename left in an earlier run goes at the start.
    std::filesystem::create_directories(folder);
    for (const char* name : {"/routing_clear_pending.json.tmp", "/routing_manifest.json.tmp"}) {
        test::writeFile(folder + name, "{\"cable\":4}\r\n");
        std::filesystem::last_write_time(folder + name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    engine = startEngine();
    EXPECT_TRUE(engine->waitForOutput("[router] Removed 2 stale temporary file(s) left beside the router's files\n", 10000))
        << engine->output();
    for (int trial = 0; trial < kTrials; ++trial) {
        ASSERT_NE(request(R"({"cmd":"setRoute","cable":4,"appIds":["c:/apps/tone/tone.exe"]})").find("\"applied\""),
                  std::string::npos);
        // The manifest holds the tone's route (an unroute of the other application that is not
        // running stays revert-pending there) and no intent waits.
        ASSERT_TRUE(eventually([&] {
            const std::string text = test::readFile(manifest);
            const std::size_t at = text.find(toneLine);
            return at != std::string::npos &&
                   text.substr(at, text.find('\n', at) - at).find("\"revert_pending\":0}") != std::string::npos &&
                   !test::fileExists(intents);
        }, 10000)) << test::readFile(manifest) << "intents: " << test::readFile(intents);
        test::writeFile(delay, "12");
        const std::string reply = request(R"({"cmd":"setRoute","cable":4,"appIds":["c:/apps/other/other.exe"]})");
        platform::Sleep(static_cast<platform::DWORD>(trial * kStepMs));
        engine->kill(9);
        engine->wait(10000);
        ASSERT_NE(reply.find("\"applied\""), std::string::npos) << reply;
        std::remove(delay.c_str());

        engine = startEngine();
        std::string routes;
        ASSERT_TRUE(eventually([&] {
            routes = request(R"({"cmd":"getRoutes"})");
            return routes.starts_with(R"({"ok":true)");
        }, 10000)) << routes;
        if (routes.starts_with(routedTone)) ++onTone;
        else if (routes.starts_with(routedOther)) ++onOther;
        else ++onNeither;
        EXPECT_TRUE(routes.starts_with(routedTone) || routes.starts_with(routedOther))
            << "kill " << trial * kStepMs << " ms after the reply: " << routes << "\n" << engine->output();
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    std::printf("[ moved-route kill sweep ] %d kills: %d on the old route, %d on the new, %d on neither\n", kTrials,
                onTone, onOther, onNeither);
    EXPECT_GT(onOther, 0) << "no kill came after the pass";
}

// Fault mended: a damaged manifest no longer locks the routes view; it is kept aside and a
// route set afterwards survives a restart.
TEST_F(RoutingProcess, ADamagedManifestIsKeptAsideAndRoutesWorkAcrossARestart) {
    const std::string folder = world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA");
    std::filesystem::create_directories(folder);
    const std::string damaged = "\xEF\xBB\xBF{\"app_id\":\"c:/apps/tone/tone.exe\",\"cable\":4}\r\n";
    test::writeFile(folder + "/routing_manifest.json", damaged);
    engine = startEngine();
    EXPECT_TRUE(eventually([&] { return request(R"({"cmd":"getRoutes"})") == R"({"ok":true,"data":[]})"; }, 10000))
        << request(R"({"cmd":"getRoutes"})");
    EXPECT_EQ(test::readFile(folder + "/routing_manifest.json.bad"), damaged);
    ASSERT_NE(request(R"({"cmd":"setRoute","cable":6,"appIds":["c:/apps/other/other.exe"]})").find("\"applied\""),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return test::readFile(folder + "/routing_manifest.json").find("other.exe") != std::string::npos; }));
    engine->writeStdin("\n");
    engine->wait(30000);
    engine = startEngine();
    EXPECT_TRUE(eventually([&] { return request(R"({"cmd":"getRoutes"})").find("c:/apps/other/other.exe") != std::string::npos; }, 10000))
        << request(R"({"cmd":"getRoutes"})");
}

// Fault mended: on a build without per-application routing the route is recorded, but a
// running application that stays on the speakers is not reported as heard on the cable.
TEST_F(RoutingProcess, AnUnsupportedBuildReportsItsRouteAsNotHonored) {
    catalogue_test::SimApp tone(world, catalogue_test::installSimApp(world, kToneApp));
    ASSERT_TRUE(tone.openAndPlay());
    std::filesystem::create_directories(world.root() + "/policy");
    test::writeFile(world.root() + "/policy/os-version", "10.0.16298");
    engine = startEngine();
    EXPECT_NE(request(R"({"cmd":"setRoute","cable":4,"appIds":["c:/apps/tone/tone.exe"]})").find("\"unsupported\":true"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] {
        return request(R"({"cmd":"getRoutes"})") ==
               R"({"ok":true,"data":[{"cable":4,"apps":[{"id":"c:/apps/tone/tone.exe","name":"tone",)"
               R"("honored":false,"running":true}]}]})";
    }, 10000)) << request(R"({"cmd":"getRoutes"})");
    EXPECT_TRUE(playsOn(kRoutingSpeakers, kToneId));
}

// Two applications on one cable: both have a session on its endpoint and are listed as
// honored, but one stream per cable is heard (as the README says): the second adds nothing.
TEST_F(RoutingProcess, TwoApplicationsOnOneCableAreBothListedWhileOneIsHeard) {
    catalogue_test::SimApp tone(world, catalogue_test::installSimApp(world, kToneApp));
    catalogue_test::SimApp other(world, catalogue_test::installSimApp(world, "C:\\Apps\\Other\\other.exe"));
    ASSERT_TRUE(tone.openAndPlay());
    engine = startEngine();
    ASSERT_NE(request(R"({"cmd":"setRoute","cable":4,"appIds":["c:/apps/tone/tone.exe"]})").find("\"applied\""),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return cablePeak(4) > 0.1; }));
    platform::Sleep(500);
    const double alone = cablePeak(4);
    ASSERT_TRUE(other.openAndPlay());
    ASSERT_NE(request(R"({"cmd":"setRoute","cable":4,"appIds":["c:/apps/tone/tone.exe","c:/apps/other/other.exe"]})")
                  .find("\"applied\""),
              std::string::npos);
    const std::string both = platform::narrow(sim::audio::virtualEndpointId(4, 0));
    ASSERT_TRUE(eventually([&] { return playsOn(both, "c:/apps/other/other.exe") && playsOn(both, kToneId); }));
    EXPECT_TRUE(eventually([&] {
        const std::string routes = request(R"({"cmd":"getRoutes"})");
        return routes.find(R"("id":"c:/apps/other/other.exe","name":"other","honored":true,"running":true)") !=
                   std::string::npos &&
               routes.find(R"("id":"c:/apps/tone/tone.exe","name":"tone","honored":true,"running":true)") !=
                   std::string::npos;
    })) << request(R"({"cmd":"getRoutes"})");
    platform::Sleep(500);
    const double together = cablePeak(4);
    EXPECT_NEAR(together, alone, 0.1 * alone) << "a second stream would change the peak of the sum";
}

// The development build's --route-test against the same machine, one row per situation.
TEST_F(RoutingProcess, RouteTestModeAnswersWithItsExitCodes) {
    catalogue_test::SimApp tone(world, catalogue_test::installSimApp(world, kToneApp));
    ASSERT_TRUE(tone.openAndPlay());
    const std::string pid = std::to_string(tone.pid());
    struct Row {
        const char* label;
        std::vector<std::string> args;
        const char* osVersion;      // null: the default build
        bool disableCable4;
        unsigned exitCode;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"unsupported build", {"--route-test", pid, "4"}, "10.0.16298", false, 1,
         "UNSUPPORTED: Windows build < 16299 (per-app routing needs Windows 10 1709+)"},
        {"no endpoint for the cable", {"--route-test", pid, "12"}, nullptr, false, 1,
         "ACTIVATION OK: IAudioPolicyConfig opened on this Windows build."},
        {"round trip", {"--route-test", pid, "4"}, nullptr, false, 0, "cable=4 SetHR=0x00000000 applied=yes"},
        {"a disabled endpoint is used", {"--route-test", pid, "4"}, nullptr, true, 0, "SetHR=0x00000000 applied=yes"},
        {"dead pid", {"--route-test", "2147483632", "4"}, nullptr, false, 1, "SetHR=0x80070057 applied=no"},
        {"usage", {"--route-test", pid}, nullptr, false, 2, "usage: kova_engine.exe --route-test <pid> <cable>\n"},
    };
    std::filesystem::create_directories(world.root() + "/policy");
    for (const Row& row : rows) {
        if (row.osVersion) {
            test::writeFile(world.root() + "/policy/os-version", row.osVersion);
        } else {
            std::remove((world.root() + "/policy/os-version").c_str());
        }
        if (row.disableCable4) {
            const test::ChildResult state = test::runChild(
                world, test::simTool("audio_service"),
                {"state", platform::narrow(sim::audio::virtualEndpointId(4, 0)), "disabled"});
            ASSERT_EQ(state.exitCode, 0u) << state.out;
        }
        const test::ChildResult result = test::runChild(world, test::devEngine(), row.args);
        EXPECT_EQ(result.exitCode, row.exitCode) << row.label << "\n" << result.out;
        EXPECT_NE(result.out.find(row.text), std::string::npos) << row.label << "\n" << result.out;
        EXPECT_TRUE(playsOn(kRoutingSpeakers, kToneId)) << row.label << ": the round trip restores the value";
    }
}

}  // namespace
}  // namespace kova
