// Names that are not UTF-8 (a Latin-1 name, the bytes FF FE C0 AF) in a routing manifest, in the
// plug-in scan cache and in a VST3 bundle's moduleinfo.json: the readers take them as before,
// and every reply and the rewritten cache decode strictly, each ill-formed part as U+FFFD.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "engine/hosting/scan/plugin_files.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/pipe_command_fixture.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/world.h"
#include "platform/web_view/common/utf8_form.h"

namespace kova::test {
namespace {

const std::string kBadBytes = "\xFF\xFE\xC0\xAF";
const std::string kFourReplacements = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";

// Strictly decodable, and one JSON object the engine's reader takes.
::testing::AssertionResult strictJson(const std::string& text) {
    if (!web::isWellFormedUtf8(text)) return ::testing::AssertionFailure() << "not UTF-8: " << text;
    if (!parseJsonObjectMembers(text, nullptr)) return ::testing::AssertionFailure() << "not one object: " << text;
    return ::testing::AssertionSuccess();
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

class Utf8RoutingReply : public PipeCommandTest {
protected:
    void TearDown() override {
        if (engine->impl()->sessionRouter) engine->impl()->sessionRouter->stop();
        PipeCommandTest::TearDown();
    }
};

TEST_F(Utf8RoutingReply, AManifestNameThatIsNotUtf8IsRepliedAsReplacements) {
    platform::ensureWorldDir("drives/c/Users/user/AppData/Roaming/KOVA");
    writeFile(platform::worldPath("drives/c/Users/user/AppData/Roaming/KOVA/routing_manifest.json"),
              R"({"app_id":"c:/a/one.exe","display_name":")" + kBadBytes + R"(","cable":2})" "\r\n"
              R"({"app_id":"c:/a/two.exe","display_name":"Caf)" "\xE9" R"(","cable":2})" "\r\n");
    engine->impl()->sessionRouter = std::make_unique<SessionRouter>();
    SessionRouter& router = *engine->impl()->sessionRouter;
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    const std::string reply = call(R"({"cmd":"getRoutes"})");
    EXPECT_TRUE(strictJson(reply));
    EXPECT_NE(reply.find(R"("name":")" + kFourReplacements + R"(")"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"name\":\"Caf\xEF\xBF\xBD\""), std::string::npos) << reply;
}

class Utf8CatalogueReply : public PipeCommandTest {
protected:
    void SetUp() override {
        putFile(kReverb, "not a real binary");
        putFile(kOdd + "\\Contents\\Resources\\moduleinfo.json",
                R"({"Name":")" + kBadBytes + R"(","Vendor":"Caf)" "\xE9" R"("})");
        PluginScanEntry reverb{"", "vst3:uid:ABC", "Reverb", "Maker", "vst3", kReverb, "Hall", "", false, true, false};
        reverb.id = "vst3:" + pluginModuleKey(kReverb) + ":" + fnv1a64Hex(reverb.classUid);
        // Quarantined: listed under the name its moduleinfo.json gives, never probed.
        PluginScanEntry odd{"vst3:" + pluginModuleKey(kOdd), "", "Odd", "", "vst3", kOdd, "", "", false, false, true};
        ASSERT_TRUE(writePluginScanCache({reverb, odd}));
        // A cached name damaged on disk.
        const std::string cachePath = world.kovaDataDir() + "/plugin_scan_cache.json";
        damaged = readFile(cachePath);
        const std::size_t at = damaged.find(R"("name":"Reverb")");
        ASSERT_NE(at, std::string::npos) << damaged;
        damaged.replace(at, 15, R"("name":")" + kBadBytes + "\"");
        writeFile(cachePath, damaged);
        PipeCommandTest::SetUp();
    }
    void putFile(const std::string& drivePath, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(world.hostPath(drivePath)).parent_path());
        writeFile(world.hostPath(drivePath), content);
    }
    bool waitDone() {
        return waitFor([&] { return call(R"({"cmd":"getPluginScanStatus"})").find("\"done\":true") != std::string::npos; });
    }
    static inline const std::string kReverb = "C:\\Program Files\\Common Files\\VST3\\Reverb.vst3";
    static inline const std::string kOdd = "C:\\Program Files\\Common Files\\VST3\\Odd.vst3";
    std::string damaged;
};

TEST_F(Utf8CatalogueReply, CachedAndModuleInfoNamesAreRepliedAndRewrittenAsUtf8) {
    const std::string cached = call(R"({"cmd":"listPlugins"})");
    EXPECT_TRUE(strictJson(cached));
    EXPECT_NE(cached.find(R"("name":")" + kFourReplacements + R"(")"), std::string::npos) << cached;
    ASSERT_TRUE(waitDone());
    const std::string scanned = call(R"({"cmd":"listPlugins"})");
    EXPECT_TRUE(strictJson(scanned));
    // The cached class keeps its (replaced) name; the quarantined bundle shows its moduleinfo.json's.
    EXPECT_NE(scanned.find(R"("name":")" + kFourReplacements + R"(","vendor":"Maker")"), std::string::npos) << scanned;
    EXPECT_NE(scanned.find(R"("name":")" + kFourReplacements + "\",\"vendor\":\"Caf\xEF\xBF\xBD\""), std::string::npos)
        << scanned;
    // The scan's own copy of the cache replaces the damaged one, decodable again.
    const std::string cachePath = world.kovaDataDir() + "/plugin_scan_cache.json";
    ASSERT_TRUE(waitFor([&] { return readFile(cachePath) != damaged; }));
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(strictJson(readFile(cachePath))); }));
    EXPECT_EQ(readFile(cachePath).find("\xFF"), std::string::npos);
}

}  // namespace
}  // namespace kova::test
