// The installed engine program hosting CLAP effects on cable 0 of the demo session, driven
// over its control pipe: ZamComp's make-up gain comes back on the recording side, and the
// CLAP test module crashing in process behind it only makes the cable pass through; the
// engine stays up.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/pipe_test_client.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"
#include "tests/support/wav_tone_level.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

// Doubles backslashes and puts a backslash before double quotes, so that the module's path can be
// placed in a JSON string.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Searches the reply as text instead of parsing it: it finds the name, then goes back to the
// nearest "id" before it. This needs the id to be a string written ahead of the name in the same
// object, so {"id":"7","name":"Makeup"} gives 7. The result is empty when either is not found.
std::string paramIdNamed(const std::string& reply, const std::string& name) {
    const auto at = reply.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return "";
    const auto id = reply.rfind("\"id\":\"", at);
    if (id == std::string::npos) return "";
    return reply.substr(id + 6, reply.find('"', id + 6) - id - 6);
}

// The engine is declared after the driver and so is destroyed before it; TearDown also stops the
// engine while the driver is still there.
class EndToEndClapProcess : public test::SimWorldTest {
protected:
    void TearDown() override {
        // There is no engine when the test was skipped or failed before starting one.
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    // Hands one command to the running driver through a separate tool. A failure is recorded but
    // does not end the test.
    void driverCommand(const std::string& command) {
        const test::ChildResult result = runChild(world, test::simTool("cable_tool"), {"send", command});
        EXPECT_EQ(result.exitCode, 0u) << command << ": " << result.out;
    }
    std::unique_ptr<Child> driver;
    std::unique_ptr<Child> engine;
};

TEST_F(EndToEndClapProcess, ZamCompFollowsAParameterAndACrashingEffectBehindItOnlyPassesThrough) {
    if (test::zamClapModules().empty()) GTEST_SKIP() << "zam-plugins is not installed";
    ASSERT_FALSE(test::copyZamClap(world, "ZamComp.clap").empty());
    test::TestClapModule crashing(world, "CrashingGain");
    ASSERT_TRUE(crashing.ok());
    // Armed before the engine starts, so the count covers each block the module is given.
    crashing.crashIn(KOVA_TC_PROCESS, 500);  // about five seconds into the take

    ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{clap-take-speakers}"));
    driver = std::make_unique<Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
    ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    // The session has to be in place before the engine starts, since it is restored at start.
    test::writeFile(world.kovaDataDir() + "/engine_session.ndjson",
                    test::readFile(test::sourceTreeDir() + "/scripts/demo_session.ndjson"));
    ChildOptions options;
    options.closeStdin = false;
    engine = std::make_unique<Child>(world, test::installEngine(world, test::devEngine()),
                                     std::vector<std::string>{"--console"}, options);
    ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();

    test::PipeTestClient pipe;
    ASSERT_TRUE(pipe.open(u"\\\\.\\pipe\\KovaAudioEngine"));
    // Added ahead of the crashing module, so the compressor comes first in the chain and its gain
    // can still be heard once the module behind it has crashed.
    const std::string comp = pipe.call(
        R"({"cmd":"addExternalPlugin","cable":0,"format":"clap","path":"C:\\Program Files\\Common Files\\CLAP\\ZamComp.clap","instanceId":"comp-1"})");
    ASSERT_EQ(comp.rfind("{\"ok\":true", 0), 0u) << comp;
    const std::string gain = pipe.call(R"({"cmd":"addExternalPlugin","cable":0,"format":"clap","path":")" +
                                       escaped(crashing.path()) + R"(","instanceId":"crash-1"})");
    ASSERT_EQ(gain.rfind("{\"ok\":true", 0), 0u) << gain;
    const std::string params = pipe.call(R"({"cmd":"getPluginParams","cable":0,"slotId":1,"instanceId":"comp-1"})");
    const std::string makeup = paramIdNamed(params, "Makeup");
    ASSERT_FALSE(makeup.empty()) << params;

    const std::string path = world.root() + "/clap-take.wav";
    // Recording starts before the tone, so the take holds the tone from its beginning.
    driverCommand("capture-start 0 record=" + path);
    driverCommand("render-start 0 source=tone:440");
    // Leaves the make-up gain untouched for 2.5 seconds. The "before" level is measured from
    // second 1 to second 2 of the take, well ahead of the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string set = pipe.call(R"({"cmd":"setPluginParam","cable":0,"slotId":1,"instanceId":"comp-1","paramId":")" +
                                      makeup + R"(","value":12})");
    EXPECT_EQ(set.rfind("{\"ok\":true", 0), 0u) << set;
    // Past the crash, which the test module makes on its 500th block.
    for (int i = 0; i < 200 && crashing.calls(KOVA_TC_PROCESS) < 500; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above gives up after 200 waits of 50 ms, about ten seconds; this tells reaching the
    // crash from running out of time.
    EXPECT_GE(crashing.calls(KOVA_TC_PROCESS), 500u);
    // The "after" level is taken from 1.2 to 0.2 seconds before the end of the take, so 1.5 more
    // seconds put that whole stretch behind the crash.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    driverCommand("render-stop 0");
    driverCommand("capture-stop 0");

    const std::string chain = pipe.call(R"({"cmd":"getPluginChain","cable":0})");
    EXPECT_EQ(chain.rfind("{\"ok\":true", 0), 0u) << chain;
    EXPECT_TRUE(engine->running());

    sim::WavAudio take;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(path, take, error)) << error;
    // Keeps the two stretches apart and the subtraction below from wrapping. At 48000 frames a
    // second the take has more than 192000 frames: the first stretch ends at 96000 and the second
    // starts no earlier than 134400.
    ASSERT_GT(take.frames(), static_cast<std::size_t>(4 * take.sampleRate));
    const std::size_t second = take.sampleRate;
    const double before = test::wavToneAmplitude(take, 440.0, second, 2 * second);
    const double after = test::wavToneAmplitude(take, 440.0, take.frames() - second - second / 5,
                                                take.frames() - second / 5);
    // Without a floor, a nearly silent first stretch would let the ratio below pass on noise.
    EXPECT_GT(before, 0.05);
    // +12 dB on a tone of half scale: the master limiter holds it near full scale.
    EXPECT_GT(after, before * 1.8) << before << " -> " << after;
}

}  // namespace
}  // namespace kova
