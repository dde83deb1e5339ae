// The engine program's plug-in list over the pipe, in a world with zam-plugins' modules and a
// module that faults while its probe lists it: the scan lists zam's classes and the crashing module
// quarantined, the engine refuses to load that one and hosts a listed zam class, and the
// next start takes everything from the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_vst3_module.h"
#include "tests/support/wav_tone_level.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

const std::string kScanSpeakers = "{0.0.0.00000000}.{scan-speakers}";
const std::string kTemp = "C:\\Users\\user\\AppData\\Local\\Temp";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class EndToEndPluginScanTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        // The bundle count is kept because the test later expects one probed entry and one probe
        // child for each module.
        vst3 = test::copyZamBundles(world).size();
        if (vst3 == 0) GTEST_SKIP() << "zam-plugins is not installed";
        const std::string clapRoot = world.hostPath("C:\\Program Files\\Common Files\\CLAP");
        std::filesystem::create_directories(clapRoot);
        for (const auto& file : std::filesystem::directory_iterator("/usr/lib/clap")) {
            // With a start position of 0, rfind can match only at the very beginning, so this is a
            // prefix test. Files it skips are neither copied nor counted, which keeps clap equal
            // to what the scan can find in this folder.
            if (file.path().filename().string().rfind("Za", 0) != 0) continue;
            std::filesystem::copy_file(file.path(), clapRoot + "/" + file.path().filename().string());
            ++clap;
        }
        ASSERT_TRUE(module.ok());
        // The fault is set before any engine starts, so the first probe of this module already
        // meets it.
        module.failIn(sim::test_vst3::kCreate, sim::test_vst3::Fault::Segfault, sim::test_vst3::kAnyClass);
        ASSERT_TRUE(test::addDefaultSpeakers(world, kScanSpeakers));
        driver = std::make_unique<Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
        ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
        test::writeFile(world.kovaDataDir() + "/engine_session.ndjson",
                        test::readFile(test::sourceTreeDir() + "/scripts/demo_session.ndjson"));
        program = test::installEngine(world, test::devEngine());
    }
    // This also runs after a failed assertion or a skip in SetUp, when there may be no engine;
    // stopEngine copes with that.
    void TearDown() override { stopEngine(); }

    void startEngine() {
        ChildOptions options;
        // Standard input stays open because stopEngine ends the program by sending the Enter it
        // waits for.
        options.closeStdin = false;
        options.env[sim::test_vst3::kControlEnv] = std::getenv(sim::test_vst3::kControlEnv);
        engine = std::make_unique<Child>(world, program, std::vector<std::string>{"--console"}, options);
        ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();
    }
    // May be called more than once: the reset leaves a null pointer, so the call from TearDown
    // after the test's own stop does nothing.
    void stopEngine() {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
        engine.reset();
    }
    // Returns the rest of the line after "reply ", whose length is the 6 below: "reply {}"
    // followed by a newline gives "{}". If the line has no newline, the oversized length is cut at
    // the end of the text. Without a reply, the client's output comes back behind "no reply: ", so
    // a failed expectation shows it.
    std::string request(const std::string& json) {
        const std::string out = runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", json}).out;
        const std::size_t at = out.find("reply ");
        if (at == std::string::npos) return "no reply: " + out;
        return out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    // Waits for the scan the first plug-in command starts; the list it published.
    std::string scannedList() {
        request(R"({"cmd":"listPlugins"})");
        // Past this deadline the function returns a plain sentence instead of a list, which
        // matches none of the test's expectations and appears in their messages.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (request(R"({"cmd":"getPluginScanStatus"})").find("\"done\":true") == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return "the scan did not end";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return request(R"({"cmd":"listPlugins"})");
    }
    void driverCommand(const std::string& command) {
        const test::ChildResult result = runChild(world, test::simTool("cable_tool"), {"send", command});
        EXPECT_EQ(result.exitCode, 0u) << command << ": " << result.out;
    }
    // The level of a 220 Hz tone played into cable 0 and recorded from its recording side.
    double toneLevel() {
        const std::string path = world.root() + "/take.wav";
        // Recording starts before the tone and stops after it, so the take spans the whole
        // playback.
        driverCommand("capture-start 0 record=" + path);
        driverCommand("render-start 0 source=tone:220");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        driverCommand("render-stop 0");
        driverCommand("capture-stop 0");
        sim::WavAudio take;
        std::string error;
        EXPECT_TRUE(sim::readWavFile(path, take, error)) << error;
        // A take shorter than one second counts as silence. This also keeps the window below
        // inside the take, as it needs a quarter second on each side of the middle.
        if (take.frames() < take.sampleRate) return 0.0;
        // Measures the middle half second, away from the start and stop of the tone. For 72000
        // frames at 48000 Hz the window runs from frame 24000 to frame 48000.
        const std::size_t from = take.frames() / 2 - take.sampleRate / 4;
        return test::wavToneAmplitude(take, 220.0, from, from + take.sampleRate / 2);
    }
    // Every process of the world that ends leaves an exit record.
    std::size_t exitRecords() const {
        const std::string procs = world.root() + "/procs";
        // The folder may not exist yet, and iterating a missing one would throw; no folder means
        // no records.
        if (!std::filesystem::exists(procs)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(procs), {}));
    }

    std::size_t vst3 = 0;
    std::size_t clap = 0;
    test::TestVst3Module module{world};
    std::string program;
    std::unique_ptr<Child> driver;
    // Declared last and so destroyed first, while the driver, the module and the world still
    // exist.
    std::unique_ptr<Child> engine;
};

TEST_F(EndToEndPluginScanTest, ZamClassesAreListedAndHostedTheCrashingModuleIsRefusedAndARestartProbesNothing) {
    startEngine();
    // Taken after the start, so that records left by the setup and by starting the engine do not
    // count as probes.
    const std::size_t recordsBefore = exitRecords();
    const std::string list = scannedList();
    EXPECT_EQ(countOf(list, "\"probed\":true"), vst3 + clap) << list;
    EXPECT_EQ(countOf(list, "\"blacklisted\":true"), 1u) << list;
    // The quarantined entry has probed false, so it is not part of the probed count above. The
    // doubled backslashes are the JSON escapes as they stand in the reply.
    EXPECT_NE(list.find(R"("path":"C:\\Program Files\\Common Files\\VST3\\KovaTestPlugins.vst3","isInstrument":false,"probed":false,"blacklisted":true)"),
              std::string::npos)
        << list;
    // The child's fault guard catches the module's fault; the child still ends with its code.
    EXPECT_TRUE(engine->waitForOutput("[PluginScanner] child probe crash \xE2\x80\x94 quarantining: "
                                      "C:\\Program Files\\Common Files\\VST3\\KovaTestPlugins.vst3 (exit=0xc0000005)",
                                      10000))
        << engine->output();
    // The extra one is the crashing module: 3 VST3 bundles and 2 CLAP files would give 6 records.
    EXPECT_EQ(exitRecords() - recordsBefore, vst3 + clap + 1) << "one probe child per module";
    // The world's own temp folder held every result file, and each probe removed its own.
    EXPECT_TRUE(test::listDir(world.hostPath(kTemp)).empty());

    const std::string refused = request(
        R"({"cmd":"addExternalPlugin","cable":0,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaTestPlugins.vst3","instanceId":"crash-1"})");
    EXPECT_NE(refused.find("plugin is blacklisted after crashing discovery"), std::string::npos) << refused;
    // Still one load after the refused request, so the engine turned it down without loading the
    // module itself.
    EXPECT_EQ(module.moduleLoads(), 1u) << "loaded only by the probe that crashed";

    // The listed class of ZaMaximX2, by its class id.
    const std::string maxim = R"("path":"C:\\Program Files\\Common Files\\VST3\\ZaMaximX2.vst3")";
    const std::size_t at = list.find(maxim);
    ASSERT_NE(at, std::string::npos) << list;
    // Searches backwards from the path, because the class id stands before it in the same entry;
    // 12 is the length of the searched key with its opening quote. If the key were missing, the
    // prefix check below would stop the test.
    const std::size_t uidAt = list.rfind("\"classUid\":\"", at) + 12;
    const std::string classUid = list.substr(uidAt, list.find('"', uidAt) - uidAt);
    ASSERT_EQ(classUid.rfind("vst3:", 0), 0u) << classUid;

    // The level without the effect is the yardstick for the hosted one. It must be clearly above
    // silence, or the later comparison would prove nothing.
    const double dry = toneLevel();
    ASSERT_GT(dry, 0.01);
    const std::string added =
        request(R"({"cmd":"addExternalPlugin","cable":0,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\ZaMaximX2.vst3","classUid":")" +
                classUid + R"(","instanceId":"maxim-1"})");
    ASSERT_EQ(added.rfind(R"({"ok":true)", 0), 0u) << added;
    EXPECT_NE(request(R"({"cmd":"getPluginChain","cable":0})").find("maxim-1"), std::string::npos);
    // Half the dry level leaves room for the effect to change the gain: a dry 0.2 needs more than
    // 0.1 here.
    EXPECT_GT(toneLevel(), dry * 0.5) << "the tone does not come through the hosted effect";
    stopEngine();

    // Read once the engine has stopped, so the copy includes anything written on the way out.
    const std::string cache = test::readFile(world.kovaDataDir() + "/plugin_scan_cache.json");
    startEngine();
    // A fresh baseline after the second start; from here on, a single probe child would raise the
    // count.
    const std::size_t restartRecords = exitRecords();
    // Compares the whole reply, so the cached entries must match in order and in every field, the
    // quarantined one included.
    EXPECT_EQ(scannedList(), list);
    EXPECT_EQ(exitRecords(), restartRecords) << "no probe child ran";
    EXPECT_TRUE(engine->waitForOutput(
        "[PluginScanner] skipping blacklisted module: C:\\Program Files\\Common Files\\VST3\\KovaTestPlugins.vst3", 10000))
        << engine->output();
    stopEngine();
    // Compared after the second stop, so a rewrite with different content during the run or at
    // shutdown would show.
    EXPECT_EQ(test::readFile(world.kovaDataDir() + "/plugin_scan_cache.json"), cache);
}

}  // namespace
}  // namespace kova
