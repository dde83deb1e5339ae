// The engine program itself with names that are not UTF-8 in its routing manifest, its scan
// cache and a VST3 bundle's moduleinfo.json, damaged on disk before it starts: what it answers
// over its pipe and the cache it writes back decode strictly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/hosting/scan/plugin_files.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "engine/process/persistence/json.h"
#include "platform/web_view/common/utf8_form.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova::test {
namespace utf8_process {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each of the four bytes is ill-formed on its own: FF, FE and C0 never occur in UTF-8, and AF is a
// continuation byte with nothing to continue. They therefore become four replacements, not one.
const std::string kBadBytes = "\xFF\xFE\xC0\xAF";
const std::string kFourReplacements = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
const std::string kReverb = "C:\\Program Files\\Common Files\\VST3\\Reverb.vst3";
const std::string kOdd = "C:\\Program Files\\Common Files\\VST3\\Odd.vst3";

// Both halves are needed, as the engine's JSON reader is not relied on to reject bad bytes. The
// null argument asks for the verdict without the members.
bool strictJson(const std::string& text) { return web::isWellFormedUtf8(text) && parseJsonObjectMembers(text, nullptr); }

class Utf8RepliesProcess : public SimWorldTest {
protected:
    // The newline is the Enter that the console program waits for, so it can end by itself within
    // 30 s. The engine is null when a test failed before starting it.
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    void put(const std::string& drivePath, const std::string& content) {
        fs::create_directories(fs::path(world.hostPath(drivePath)).parent_path());
        writeFile(world.hostPath(drivePath), content);
    }
    std::string request(const std::string& json) {
        // The client prints the answer as one line after "reply ", which is 6 characters long. For
        // "reply {"ok":true}" the newline stands at 17, so 17 - 0 - 6 = 11 characters are cut out.
        // Without that word the whole output is returned, which fails the JSON check and shows up
        // in its message.
        const std::string out = runChild(world, simTool("pipe_client"), {kEnginePipe, "--request", json}).out;
        const std::size_t at = out.find("reply ");
        if (at == std::string::npos) return "no reply: " + out;
        return out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    // The first reply to `json` that holds `part`, asking again for up to 20 s.
    std::string replyWith(const std::string& json, const std::string& part) {
        std::string reply;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        do {
            reply = request(json);
            if (reply.find(part) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() < deadline);
        // On a timeout this is simply the last reply, so callers have to check it themselves.
        return reply;
    }
    // Declared before the engine, so it is destroyed after it.
    std::unique_ptr<Child> driver;
    std::unique_ptr<Child> engine;
};

TEST_F(Utf8RepliesProcess, RoutesAndPluginsAndTheRewrittenCacheAreUtf8) {
    put("C:\\Users\\user\\AppData\\Roaming\\KOVA\\routing_manifest.json",
        R"({"app_id":"c:/a/one.exe","display_name":")" + kBadBytes + R"(","cable":2})" "\r\n");
    put(kReverb, "not a real binary");
    put(kOdd + "\\Contents\\Resources\\moduleinfo.json", R"({"Name":")" + kBadBytes + R"(","Vendor":"V"})");
    PluginScanEntry reverb{"", "vst3:uid:ABC", "Reverb", "Maker", "vst3", kReverb, "", "", false, true, false};
    // The id is built from the module key and a hash of the class uid, so it can be filled in only
    // once the entry holds that uid. Odd has no class uid, and its id ends at the module key.
    reverb.id = "vst3:" + pluginModuleKey(kReverb) + ":" + fnv1a64Hex(reverb.classUid);
    PluginScanEntry odd{"vst3:" + pluginModuleKey(kOdd), "", "Odd", "", "vst3", kOdd, "", "", false, false, true};
    ASSERT_TRUE(writePluginScanCache({reverb, odd}));
    const std::string cachePath = world.kovaDataDir() + "/plugin_scan_cache.json";
    // The cache is written by the real writer first and damaged afterwards, so everything but this
    // name stays as the engine expects it. The 15 is the length of "name":"Reverb" with its
    // quotes. E9 opens a three-byte sequence that the quote after it breaks off, which makes one
    // replacement and leaves the quote intact.
    std::string damaged = readFile(cachePath);
    const std::size_t at = damaged.find(R"("name":"Reverb")");
    ASSERT_NE(at, std::string::npos) << damaged;
    damaged.replace(at, 15, R"("name":"Caf)" "\xE9\"");
    writeFile(cachePath, damaged);

    ASSERT_TRUE(addDefaultSpeakers(world, "{0.0.0.00000000}.{utf8-speakers}"));
    driver = std::make_unique<Child>(world, simTool("cable_driver"), std::vector<std::string>{});
    ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    ChildOptions options;
    // Standard input has to stay open for the newline sent in TearDown.
    options.closeStdin = false;
    engine = std::make_unique<Child>(world, installEngine(world, devEngine()), std::vector<std::string>{"--console"}, options);
    ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();

    const std::string routes = replyWith(R"({"cmd":"getRoutes"})", "\"ok\":true");
    EXPECT_TRUE(strictJson(routes)) << routes;
    EXPECT_NE(routes.find(R"("name":")" + kFourReplacements + "\""), std::string::npos) << routes;

    // Asked once, without waiting for the scan, so that the name from the damaged cache is seen.
    const std::string cached = request(R"({"cmd":"listPlugins"})");
    EXPECT_TRUE(strictJson(cached)) << cached;
    EXPECT_NE(cached.find("\"name\":\"Caf\xEF\xBF\xBD\""), std::string::npos) << cached;
    ASSERT_NE(replyWith(R"({"cmd":"getPluginScanStatus"})", "\"done\":true").find("\"done\":true"), std::string::npos);
    // The vendor "V" checked below ties the replaced name to Odd's moduleinfo.json.
    const std::string scanned = replyWith(R"({"cmd":"listPlugins"})", kFourReplacements);
    EXPECT_TRUE(strictJson(scanned)) << scanned;
    EXPECT_NE(scanned.find(R"("name":")" + kFourReplacements + "\",\"vendor\":\"V\""), std::string::npos) << scanned;

    // The cache file is rewritten at a time the test does not control, so it is polled until it
    // differs from the damaged text.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (readFile(cachePath) == damaged && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string rewritten = readFile(cachePath);
    EXPECT_NE(rewritten, damaged);
    EXPECT_TRUE(strictJson(rewritten)) << rewritten;
    EXPECT_NE(rewritten.find("\"name\":\"Caf\xEF\xBF\xBD\""), std::string::npos) << rewritten;
}

}  // namespace
}  // namespace utf8_process
}  // namespace kova::test
