// The routing and plug-in catalogue commands over the pipe, with the session router's
// findings set by the test and the plug-ins from files in the world.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/hosting/scan/plugin_files.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/pipe_command_fixture.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/system_modules.h"
#include "kova/platform/world.h"

namespace kova::test {
namespace {

// Builds the complete setRoute reply with its members in the order the tests compare, byte for
// byte. The count is of applications after duplicates are dropped, and the reason and info texts
// are pasted without escaping.
std::string routeReply(bool ok, unsigned apps, bool unsupported, const char* reason, const char* info) {
    // A cable the request does not name answers with an error too, before the reply's own fields.
    const std::string error = std::string(reason) == "invalid-cable" ? ",\"error\":\"cable index is out of range\"" : "";
    return std::string("{\"ok\":") + (ok ? "true" : "false") + error + ",\"appsRequested\":" + std::to_string(apps) +
           ",\"unsupported\":" + (unsupported ? "true" : "false") + ",\"reason\":\"" + reason + "\",\"info\":\"" + info +
           "\"}";
}

const char* const kAppliedInfo = "applied; query getRoutes for per-app honored/pending state";
const char* const kInvalidInfo = "invalid or out-of-range cable (expected cable-N or a cable field)";
const char* const kUnsupportedInfo = "per-app routing requires Windows 10 version 1709 or newer";
const char* const kNotConfirmedInfo = "routing worker did not durably confirm the change";

class RoutingCommands : public PipeCommandTest {
protected:
    // The Windows build and APPDATA are process-wide, and one test points APPDATA at a missing
    // directory. Without this reset, later tests in the same process would inherit both.
    void TearDown() override {
        platform::system_modules_host::reset();
        ::setenv("APPDATA", "C:\\Users\\user\\AppData\\Roaming", 1);
        PipeCommandTest::TearDown();
    }
    // A started router on a Windows build with or without the per-application policy.
    SessionRouter& startRouter(bool supported) {
        // Build 16298 is one below 16299, the build of Windows 10 version 1709 that the
        // unsupported text names. It is set before the router is constructed and started, so the
        // router meets the intended system from the beginning.
        platform::system_modules_host::setKnobs({.build = supported ? 22631u : 16298u});
        engine->impl()->sessionRouter = std::make_unique<SessionRouter>();
        SessionRouter& router = *engine->impl()->sessionRouter;
        EXPECT_TRUE(router.start());
        return router;
    }
    // Creates the directory first, so that a manifest can be written into it, and returns its host
    // path. It is the KOVA folder under the APPDATA value restored in TearDown.
    static std::string roamingKova() {
        platform::ensureWorldDir("drives/c/Users/user/AppData/Roaming/KOVA");
        return platform::worldPath("drives/c/Users/user/AppData/Roaming/KOVA");
    }
    static bool waitFor(const std::function<bool()>& done) {
        // At most 6000 sleeps of 5 ms, about 30 seconds. The condition is asked once more after
        // the loop, so it must bear being called again after it has held.
        for (int i = 0; i < 6000 && !done(); ++i) platform::Sleep(5);
        return done();
    }
};

TEST_F(RoutingCommands, SetRouteTakesTheCableFromEitherMemberAndAnswersInItsOwnShape) {
    startRouter(true);
    struct Case {
        const char* request;
        std::string reply;
    };
    const std::string applied0 = routeReply(true, 0, false, "applied", kAppliedInfo);
    const std::string invalid = routeReply(false, 0, false, "invalid-cable", kInvalidInfo);
    // A non-negative number in cable wins even when it is out of range: 12 beside cable-3 is
    // invalid. With -1 or the string "2" the channelId decides. The shape of appIds is checked
    // before the cable, but the form of the ids after it, so "not an id" without a cable answers
    // invalid-cable. Two equal ids and a third one count as 2.
    const std::vector<Case> cases = {
        {R"({"cmd":"setRoute","channelId":"cable-3","appIds":[]})", applied0},
        {R"({"cmd":"setRoute","channelId":"cable-05","appIds":["c:/games/a.exe","c:/games/a.exe","//srv/share/b.exe"]})",
         routeReply(true, 2, false, "applied", kAppliedInfo)},
        {R"({"cmd":"setRoute","cable":-1,"channelId":"cable-4","appIds":[]})", applied0},
        {R"({"cmd":"setRoute","cable":"2","channelId":"cable-4","appIds":[]})", applied0},
        {R"({"cmd":"setRoute","cable":9,"appIds":[]})", applied0},
        {R"({"cmd":"setRoute","cable":12,"channelId":"cable-3","appIds":["c:/games/a.exe"]})", invalid},
        {R"({"cmd":"setRoute","cable":10,"appIds":[]})", invalid},
        {R"({"cmd":"setRoute","cable":2147483647,"appIds":[]})", invalid},
        {R"({"cmd":"setRoute","channelId":"cable-10","appIds":[]})", invalid},
        {R"({"cmd":"setRoute","channelId":"cable-","appIds":[]})", invalid},
        {R"({"cmd":"setRoute","channelId":"cable-3x","appIds":[]})", invalid},
        {R"({"cmd":"setRoute","channelId":"cable-+3","appIds":[]})", invalid},
        {R"({"cmd":"setRoute","channelId":"bus-3","appIds":[]})", invalid},
        {R"({"cmd":"setRoute","channelId":"cable-99999999999","appIds":[]})", invalid},
        {R"({"cmd":"setRoute","appIds":["not an id"]})", invalid},
        {R"({"cmd":"setRoute","channelId":"cable-3"})", errorReply("missing or invalid appIds")},
        {R"({"cmd":"setRoute","cable":12,"appIds":"c:/games/a.exe"})", errorReply("missing or invalid appIds")},
        {R"({"cmd":"setRoute","cable":2,"appIds":[1]})", errorReply("missing or invalid appIds")},
        {R"({"cmd":"setRoute","cable":2,"appIds":["C:/Games/A.exe"]})",
         errorReply("application id is not a canonical executable path")},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.request), c.reply) << c.request;

    std::string many = R"({"cmd":"setRoute","cable":2,"appIds":[)";
    // The ids run from c:/a/0.exe to c:/a/256.exe, 257 distinct canonical paths, so nothing but
    // the count can be refused. The answer is a plain error, not the route shape.
    for (int i = 0; i < 257; ++i) many += (i ? ",\"c:/a/" : "\"c:/a/") + std::to_string(i) + ".exe\"";
    EXPECT_EQ(call(many + "]}"), errorReply("too many applications in one route request"));
}

TEST_F(RoutingCommands, SetRouteReasonsFollowTheRouter) {
    const char* const request = R"({"cmd":"setRoute","cable":1,"appIds":["c:/games/a.exe"]})";
    const char* const clear = R"({"cmd":"setRoute","cable":1,"appIds":[]})";
    // The requested count is reported even when nothing took the change, so a caller must read ok
    // and reason rather than appsRequested.
    EXPECT_EQ(call(request), routeReply(false, 1, false, "not-confirmed", kNotConfirmedInfo)) << "no router";
    startRouter(false);
    // An old system is not a failure: ok stays true and the unsupported flag carries the news.
    EXPECT_EQ(call(request), routeReply(true, 1, true, "os-unsupported", kUnsupportedInfo));
    // Dropping the old router here ends it before the next one is built. Plain assignment in
    // startRouter would construct the new one while the old one still existed.
    engine->impl()->sessionRouter.reset();
    startRouter(true);
    EXPECT_EQ(call(request), routeReply(true, 1, false, "applied", kAppliedInfo));
    EXPECT_EQ(call(clear), routeReply(true, 0, false, "applied", kAppliedInfo));
    // A clear that cannot reach its journal is not queued (cable 1's is on it already).
    ::setenv("APPDATA", "C:\\Missing\\Roaming", 1);
    EXPECT_EQ(call(R"({"cmd":"setRoute","cable":2,"appIds":[]})"),
              routeReply(false, 0, false, "not-confirmed", kNotConfirmedInfo));
}

TEST_F(RoutingCommands, GetRoutesGroupsEntriesByCableInFirstOrder) {
    EXPECT_EQ(call(R"({"cmd":"getRoutes"})"), errorReply("session router is unavailable"));
    // The router is built by hand instead of through startRouter, so that the state between
    // construction and start() can be queried.
    engine->impl()->sessionRouter = std::make_unique<SessionRouter>();
    SessionRouter& router = *engine->impl()->sessionRouter;
    EXPECT_EQ(call(R"({"cmd":"getRoutes"})"), errorReply("session routes are not ready")) << "worker not started";
    ASSERT_TRUE(router.start());
    // start() may return before the routes are ready, and getRoutes answers with an error until
    // then.
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    EXPECT_EQ(call(R"({"cmd":"getRoutes"})"), R"({"ok":true,"data":[]})");
    // The manifest is replaced while the router is stopped, and the next start() loads it.
    router.stop();

    // Routes of applications that are not running, as a manifest brings them back.
    writeFile(roamingKova() + "/routing_manifest.json",
              R"({"app_id":"c:/a/one.exe","display_name":"One","cable":2})" "\r\n"
              R"({"app_id":"c:/a/two.exe","display_name":"Two \"2\"","cable":1})" "\r\n"
              R"({"app_id":"c:/a/three.exe","cable":2})" "\r\n");
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    // The expected text is built from the router's own snapshot, so the test checks the grouping
    // without prescribing the order in which the router lists its routes.
    const std::vector<RouteSnapshotEntry> entries = router.copyRouteSnapshot();
    ASSERT_EQ(entries.size(), 3u);
    const auto app = [](const RouteSnapshotEntry& entry) {
        // The snapshot holds the plain name with its quotes, while the reply carries it
        // JSON-escaped. Just this one name needs escaping, so it is written out by hand.
        const std::string name = entry.appId == "c:/a/two.exe" ? R"(Two \"2\")" : entry.displayName;
        return R"({"id":")" + entry.appId + R"(","name":")" + name + R"(","honored":true,"running":false})";
    };
    // Grouped by cable in the order the router lists them.
    std::string expected = R"({"ok":true,"data":[)";
    // Cables are collected as they first appear, which a sorted set would lose. If the router
    // lists one, two, three, the cables are 2, 1, and the group of cable 2 holds one and three.
    std::vector<std::uint32_t> cables;
    for (const RouteSnapshotEntry& entry : entries)
        if (std::find(cables.begin(), cables.end(), entry.cable) == cables.end()) cables.push_back(entry.cable);
    for (const std::uint32_t cable : cables) {
        expected += (cable == cables.front() ? "" : ",") + std::string(R"({"cable":)") + std::to_string(cable) + R"(,"apps":[)";
        bool first = true;
        for (const RouteSnapshotEntry& entry : entries) {
            if (entry.cable != cable) continue;
            expected += (first ? "" : ",") + app(entry);
            first = false;
        }
        expected += "]}";
    }
    EXPECT_EQ(call(R"({"cmd":"getRoutes"})"), expected + "]}");

    // A manifest that cannot be opened for now keeps the routes from being reported.
    router.stop();
    // The share mode of 0 denies other opens of the file for as long as this handle is held.
    const platform::HANDLE held =
        platform::CreateFileW(u"C:\\Users\\user\\AppData\\Roaming\\KOVA\\routing_manifest.json", platform::GENERIC_READ,
                              0, nullptr, platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, platform::INVALID_HANDLE_VALUE);
    ASSERT_TRUE(router.start());
    // Staying not ready gives no event to wait for, so a fixed pause lets the worker try the
    // manifest before the query.
    platform::Sleep(300);
    EXPECT_EQ(call(R"({"cmd":"getRoutes"})"), errorReply("session routes are not ready"));
    // The router stops before the handle is closed; otherwise it could still pick up the released
    // manifest before the damaged one is written.
    router.stop();
    platform::CloseHandle(held);

    // A damaged one is moved aside, and the routes view works at once.
    writeFile(roamingKova() + "/routing_manifest.json", "not json\r\n");
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    EXPECT_EQ(call(R"({"cmd":"getRoutes"})"), R"({"ok":true,"data":[]})");
}

// A world with one VST3 module whose class the cache already knows and one quarantined CLAP
// module, so that the scans the pipe starts need no probe.
class CatalogueCommands : public PipeCommandTest {
protected:
    // The modules and the cache are put in place before the base SetUp runs, so whatever it starts
    // finds both.
    void SetUp() override {
        for (const char* module : {kReverb, kSynth}) {
            std::filesystem::create_directories(std::filesystem::path(world.hostPath(module)).parent_path());
            // The content is no loadable module, so the names and the vendor expected in the
            // replies have to come from the cache.
            writeFile(world.hostPath(module), "not a real binary");
        }
        // The three flags at the end are isInstrument, probed and blacklisted, as the expected
        // list shows. The id stays empty here because it is derived from the class uid on the next
        // line.
        PluginScanEntry reverb{"", "vst3:uid:ABC", "Reverb", "Maker \"M\"", "vst3", kReverb, "Reverb", "Hall",
                               false, true, false};
        reverb.id = "vst3:" + pluginModuleKey(kReverb) + ":" + fnv1a64Hex(reverb.classUid);
        // The quarantined module has no class uid, so its id ends at the module key, without the
        // hash that follows it for the VST3 class.
        PluginScanEntry synth{"clap:" + pluginModuleKey(kSynth), "", "Synth", "", "clap", kSynth, "", "", false,
                              false, true};
        ASSERT_TRUE(writePluginScanCache({reverb, synth}));
        reverbId = reverb.id;
        synthId = synth.id;
        PipeCommandTest::SetUp();
    }
    // Polls the status until the scan is done.
    bool waitDone() {
        // Up to 3000 polls 10 ms apart, about 30 seconds and the time of the calls. Running out
        // returns false, which the tests assert on.
        for (int i = 0; i < 3000; ++i) {
            if (call(R"({"cmd":"getPluginScanStatus"})").find("\"done\":true") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The comparison is exact, including member order. Category and subtitle are left out when
    // empty, as for Synth, while an empty classUid, descriptorId or vendor is still written.
    std::string expectedList() const {
        return R"({"ok":true,"data":[{"id":")" + reverbId +
               R"(","classUid":"vst3:uid:ABC","descriptorId":"vst3:uid:ABC","name":"Reverb",)"
               R"("vendor":"Maker \"M\"","format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\Reverb.vst3",)"
               R"("isInstrument":false,"probed":true,"blacklisted":false,"category":"Reverb","subtitle":"Hall"},)"
               R"({"id":")" + synthId + R"(","classUid":"","descriptorId":"","name":"Synth","vendor":"",)"
               R"("format":"clap","path":"C:\\Program Files\\Common Files\\CLAP\\Synth.clap","isInstrument":false,)"
               R"("probed":false,"blacklisted":true}]})";
    }
    static constexpr const char* kReverb = "C:\\Program Files\\Common Files\\VST3\\Reverb.vst3";
    static constexpr const char* kSynth = "C:\\Program Files\\Common Files\\CLAP\\Synth.clap";
    std::string reverbId;
    std::string synthId;
};

TEST_F(CatalogueCommands, TheCachedListIsServedAtOnceAndTheScanKeepsItWithoutProbing) {
    EXPECT_EQ(call(R"({"cmd":"listPlugins"})"), expectedList()) << "the cache, before the scan ends";
    ASSERT_TRUE(waitDone());
    // The fraction is written with three decimals. The scanned number is not the length of the
    // list, which holds two entries.
    EXPECT_EQ(call(R"({"cmd":"getPluginScanStatus"})"),
              R"({"ok":true,"data":{"fraction":1.000,"current":"","done":true,"scanned":4}})");
    EXPECT_EQ(call(R"({"cmd":"listPlugins"})"), expectedList());
    // The worker reports the end before it writes the cache, so a rescan may briefly be refused.
    bool started = false;
    // A refused rescan still answers ok with started false, so the loop repeats on exactly that
    // reply and the assertion inside stops it on anything else.
    for (int i = 0; i < 3000 && !started; ++i) {
        const std::string reply = call(R"({"cmd":"rescanPlugins"})");
        started = reply == R"({"ok":true,"data":{"started":true}})";
        if (!started) {
            ASSERT_EQ(reply, R"({"ok":true,"data":{"started":false}})");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitDone());
    // The rescan must change nothing: Reverb keeps its cached details, and Synth stays blacklisted
    // and unprobed.
    EXPECT_EQ(call(R"({"cmd":"listPlugins"})"), expectedList());
}

}  // namespace
}  // namespace kova::test
