// The stand-in driver's applications run on clocks of their own: a drift given in ppm
// makes one side play or record that much faster or slower than another.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/sim_world.h"

namespace kova::sim {
namespace {

class CableDriverClock : public test::SimWorldTest {
protected:
    std::int64_t field(std::uint32_t cable, const std::string& key) {
        return DriverControl::number(DriverControl::fields(driver.command("info " + std::to_string(cable))), key);
    }
    std::string ok(const std::string& line) {
        const std::string reply = driver.command(line);
        EXPECT_TRUE(DriverControl::isOk(reply)) << line << " -> " << reply;
        return reply;
    }

    CableDriver driver;
};

TEST_F(CableDriverClock, DriftMakesEachSideRunFasterOrSlowerThanTheReference) {
    ASSERT_TRUE(driver.start());
    ok("render-start 0");
    ok("render-start 1 ppm=100000");
    ok("capture-start 2 ppm=-100000");
    // The three counters, read one after another as close together as the commands allow.
    struct Counts {
        double reference, fast, slow;
    };
    const auto counts = [&] {
        Counts c{};
        c.reference = static_cast<double>(field(0, "played"));
        c.fast = static_cast<double>(field(1, "played"));
        // Nothing plays into cable 2's capture ring: what its recorder wanted is all underrun.
        c.slow = static_cast<double>(field(2, "consumed") + field(2, "underrun"));
        return c;
    };
    const auto waitForReference = [&](std::int64_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (field(0, "played") < frames && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    // Ratios over three seconds of programme on the reference, between two readings taken
    // once every side runs: the sides' start a moment apart and the time one reading takes
    // fall out, however loaded the machine.
    waitForReference(48000 / 2);
    const Counts first = counts();
    waitForReference(static_cast<std::int64_t>(first.reference) + 3 * 48000);
    const Counts last = counts();
    ok("render-stop 0");
    ok("render-stop 1");
    ok("capture-stop 2");
    const double reference = last.reference - first.reference;
    ASSERT_GE(reference, 3.0 * 48000);
    // The sides work in 10 ms blocks: some slack, still far from the undrifted ratio of 1.
    EXPECT_NEAR((last.fast - first.fast) / reference, 1.1, 0.02);
    EXPECT_NEAR((last.slow - first.slow) / reference, 0.9, 0.02);
}

// A recorder on the device clock gets a packet every period, as a real capture endpoint gives
// its application: where nothing was written its take holds silence, so a take lasts as long as
// it ran. Nothing writes cable 3's capture ring here.
TEST_F(CableDriverClock, ATakeLastsAsLongAsItRanWhateverWasWritten) {
    ASSERT_TRUE(driver.start());
    const std::string path = world.root() + "/unwritten.wav";
    const auto started = std::chrono::steady_clock::now();
    ok("capture-start 3 record=" + path);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::string stopped = ok("capture-stop 3");
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::int64_t frames = DriverControl::number(DriverControl::fields(stopped), "frames");
    EXPECT_EQ(frames, field(3, "consumed") + field(3, "underrun")) << "every frame the recorder was due is in the take";
    EXPECT_GE(frames, 48000 * 4 / 10);
    EXPECT_LE(frames, static_cast<std::int64_t>(48000 * ran) + 48);
    WavAudio take;
    std::string error;
    ASSERT_TRUE(readWavFile(path, take, error)) << error;
    EXPECT_EQ(static_cast<std::int64_t>(take.frames()), frames);
    for (const float v : take.samples) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace kova::sim
