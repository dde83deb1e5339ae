// A long take through the installed engine: a tone played into cable 0 for longer than the
// stand-in driver's recording ever had to grow comes back without a gap or a jump.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/machine_stall_watch.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

constexpr double kLongToneHz = 440.0;
constexpr int kLongTakeSeconds = 75;

// Every thread of a running process on the real-time class, so that the rest of a parallel
// test run cannot make gaps of its own; false when the machine refuses it.
bool makeRealTime(int pid) {
    bool all = true;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        sched_param param{};
        param.sched_priority = 20;
        all = ::sched_setscheduler(std::stoi(task.path().filename().string()), SCHED_FIFO, &param) == 0 && all;
    }
    return all && !error;
}

struct TakeFaults {
    std::size_t longestQuietFrames = 0;
    std::size_t quietAt = 0;
    double largestStep = 0.0;
    std::size_t stepAt = 0;
};

// Over frames [from, to) of channel 0: the longest run of near-silence and the largest step
// between neighbouring samples.
TakeFaults takeFaults(const sim::WavAudio& take, double amplitude, std::size_t from, std::size_t to) {
    TakeFaults faults;
    std::size_t quiet = 0;
    for (std::size_t f = from; f < to; ++f) {
        const double v = take.samples[f * take.channels];
        quiet = std::fabs(v) < amplitude * 0.01 ? quiet + 1 : 0;
        if (quiet > faults.longestQuietFrames) faults.longestQuietFrames = quiet, faults.quietAt = f + 1 - quiet;
        if (f > from) {
            const double step = std::fabs(v - static_cast<double>(take.samples[(f - 1) * take.channels]));
            if (step > faults.largestStep) faults.largestStep = step, faults.stepAt = f;
        }
    }
    return faults;
}

class LongRecordingProcess : public test::SimWorldTest {
protected:
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    void driverCommand(const std::string& command) {
        const test::ChildResult result = runChild(world, test::simTool("cable_tool"), {"send", command});
        EXPECT_EQ(result.exitCode, 0u) << command << ": " << result.out;
    }

    std::unique_ptr<Child> driver;
    std::unique_ptr<Child> engine;
};

TEST_F(LongRecordingProcess, SeventyFiveSecondsOfAToneComeBackWithoutAGapOrAJump) {
#if defined(KOVA_SANITIZED)
    GTEST_SKIP() << "a 75 s real-time take: judged in the plain build only";
#endif
    ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{long-take-speakers}"));
    driver = std::make_unique<Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
    ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    if (!makeRealTime(driver->pid())) std::printf("the driver runs without real-time priority\n");
    // Demo session: cable 0 sends to bus 0, so what plays into it comes back on its recording side.
    test::writeFile(world.kovaDataDir() + "/engine_session.ndjson",
                    test::readFile(test::sourceTreeDir() + "/scripts/demo_session.ndjson"));
    ChildOptions options;
    options.closeStdin = false;
    engine = std::make_unique<Child>(world, test::installEngine(world, test::devEngine()), std::vector<std::string>{"--console"},
                                     options);
    ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();

    test::MachineStallWatch stalls;
    const std::string path = world.root() + "/long-take.wav";
    driverCommand("capture-start 0 record=" + path);
    driverCommand("render-start 0 source=tone:440");
    std::this_thread::sleep_for(std::chrono::seconds(kLongTakeSeconds));
    driverCommand("render-stop 0");
    driverCommand("capture-stop 0");

    sim::WavAudio take;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(path, take, error)) << error;
    ASSERT_EQ(take.sampleRate, 48000u);
    ASSERT_GT(take.frames(), static_cast<std::size_t>(kLongTakeSeconds - 1) * take.sampleRate);
    // From half a second after the tone arrives to half a second before it stops.
    std::size_t onset = 0;
    while (onset < take.frames() && std::fabs(take.samples[onset * take.channels]) < 0.01f) ++onset;
    const std::size_t from = onset + take.sampleRate / 2;
    const std::size_t to = take.frames() - take.sampleRate / 2;
    ASSERT_GT(to, from + static_cast<std::size_t>(kLongTakeSeconds - 3) * take.sampleRate) << "the tone came back late";
    double amplitude = 0.0;
    for (std::size_t f = from; f < from + take.sampleRate; ++f) {
        amplitude = std::max(amplitude, std::fabs(static_cast<double>(take.samples[f * take.channels])));
    }
    ASSERT_GT(amplitude, 0.05);

    if (!stalls.judgeGaps()) return;
    const TakeFaults faults = takeFaults(take, amplitude, from, to);
    const auto seconds = [&](std::size_t frame) { return static_cast<double>(frame) / take.sampleRate; };
    EXPECT_LT(faults.longestQuietFrames, take.sampleRate / 200u)
        << faults.longestQuietFrames << " quiet frames at " << seconds(faults.quietAt) << " s";
    // A sine moves by at most 2 pi f A / rate from one sample to the next.
    const double smoothStep = 2 * std::numbers::pi * kLongToneHz * amplitude / take.sampleRate;
    EXPECT_LT(faults.largestStep, smoothStep * 1.3)
        << "a jump of " << faults.largestStep << " at " << seconds(faults.stepAt) << " s (a smooth step is " << smoothStep << ")";
}

}  // namespace
}  // namespace kova
