// Takes recorded from a cable's recording side with the engine started for real against the
// stand-in driver: a take's first frames are what the cable sounds when it begins, and a take
// armed in silence keeps its first sound's attack.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/sim_world.h"

namespace kova::test {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;

constexpr const char16_t* kSpeakers = u"{0.0.0.00000000}.{take-speakers}";
constexpr std::uint32_t kRate = 48000;
// The stand-in driver's tone: a sine of this amplitude.
constexpr float kToneLevel = 0.5f;

class TakeStartTest : public SimWorldTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
        as::DeviceDeclaration device;
        device.id = kSpeakers;
        device.deviceDesc = u"Speakers";
        device.interfaceName = u"Take Audio";
        ASSERT_TRUE(as::addDevice(device));
        as::setDefaultEndpoint(p::eRender, p::eConsole, kSpeakers);
        as::setDefaultEndpoint(p::eRender, p::eMultimedia, kSpeakers);
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(startEngine(engine->impl()));
        ASSERT_TRUE(engine->setSend(0, "bus-0", 0.0f, false, false));
        engine->setMonitorBus("bus-0");
        engine->impl()->cableMuted[0].store(false);
    }
    void TearDown() override {
        if (engine) stopEngine(engine->impl());
        engine.reset();
        driver.stop();
    }

    void command(const std::string& line) {
        const std::string reply = driver.command(line);
        EXPECT_EQ(reply.rfind("ok", 0), 0u) << line << ": " << reply;
    }
    // A take of cable 0 lasting `ms`: its left channel.
    std::vector<float> take(const std::string& name, std::uint32_t ms) {
        const std::string path = world.root() + "/" + name + ".wav";
        command("capture-start 0 record=" + path);
        p::Sleep(ms);
        command("capture-stop 0");
        sim::WavAudio wav;
        std::string error;
        EXPECT_TRUE(sim::readWavFile(path, wav, error)) << error;
        EXPECT_EQ(wav.sampleRate, kRate);
        std::vector<float> left;
        for (std::size_t i = 0; i < wav.samples.size(); i += std::max<std::uint32_t>(wav.channels, 1)) {
            left.push_back(wav.samples[i]);
        }
        return left;
    }

    sim::CableDriver driver;
    std::unique_ptr<Engine> engine;
};

std::size_t firstSound(const std::vector<float>& x, float threshold = 1e-3f) {
    std::size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) < threshold) ++i;
    return i;
}

float peak(const std::vector<float>& x, std::size_t from, std::size_t frames) {
    float largest = 0.0f;
    for (std::size_t i = from; i < std::min(x.size(), from + frames); ++i) largest = std::max(largest, std::fabs(x[i]));
    return largest;
}

// An earlier take heard the cable as it was; a mute or a volume change follows while no take
// runs; the next take's first frames are at the new level, not a ramp from the old one.
TEST_F(TakeStartTest, ATakeAfterAMuteOrVolumeChangeStartsAtTheCablesPresentLevel) {
    struct Row {
        const char* change;
        float sendDb;
        bool muted;
    };
    const Row rows[] = {
        {"turned down 20 dB", -20.0f, false},
        {"muted", 0.0f, true},
        {"back to full and unmuted", 0.0f, false},
    };
    command("render-start 0 source=tone:440");
    p::Sleep(300);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        const std::vector<float> earlier = take("earlier" + std::to_string(n), 250);
        ASSERT_GT(peak(earlier, 0, earlier.size()), 0.0f) << "the earlier take heard the cable";
        ASSERT_TRUE(engine->setSend(0, "bus-0", row.sendDb, false, false));
        engine->impl()->cableMuted[0].store(row.muted);
        p::Sleep(150);
        const std::vector<float> next = take("next" + std::to_string(n++), 250);
        ASSERT_GT(next.size(), kRate / 10);
        const float present = row.muted ? 0.0f : kToneLevel * std::pow(10.0f, row.sendDb / 20.0f);
        if (present == 0.0f) {
            EXPECT_LT(peak(next, 0, next.size()), 1e-3f) << "a muted cable's take holds nothing";
        } else {
            const std::size_t onset = firstSound(next, present * 0.002f);
            ASSERT_LT(onset + kRate / 10, next.size());
            // No louder than the present level from its first frame (the converter's ripple
            // aside), and at it once the take's own 10 ms fade-in is done.
            EXPECT_LT(peak(next, 0, onset + kRate / 50), present * 1.15f) << "the take opens at the old level";
            EXPECT_GT(peak(next, onset + kRate * 12 / 1000, kRate / 250), present * 0.9f)
                << "the take ramps up from the old level";
        }
        // Back to the cable as it began for the next row.
        ASSERT_TRUE(engine->setSend(0, "bus-0", 0.0f, false, false));
        engine->impl()->cableMuted[0].store(false);
        p::Sleep(100);
    }
    command("render-stop 0");
}

// Clicks: a 5 ms burst of 1 kHz at 0.5 opening at full level, every quarter second.
void writeClicks(const std::string& path, std::uint32_t count) {
    sim::WavAudio wav;
    wav.sampleRate = kRate;
    wav.channels = 2;
    wav.samples.assign(static_cast<std::size_t>(count) * kRate / 4 * 2, 0.0f);
    for (std::uint32_t c = 0; c < count; ++c) {
        for (std::uint32_t f = 0; f < kRate / 200; ++f) {
            const auto v = static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * 1000.0 * f / kRate));
            const std::size_t at = static_cast<std::size_t>(c) * kRate / 4 + f;
            wav.samples[2 * at] = wav.samples[2 * at + 1] = v;
        }
    }
    std::string error;
    ASSERT_TRUE(sim::writeWavFile(path, wav, true, error)) << error;
}

// The first millisecond's peak of each click the take holds.
std::vector<float> clickAttacks(const std::vector<float>& x) {
    std::vector<float> attacks;
    for (std::size_t i = 0; i < x.size();) {
        if (std::fabs(x[i]) < 1e-2f) {
            ++i;
            continue;
        }
        attacks.push_back(peak(x, i, kRate / 1000));
        i += kRate / 10;
    }
    return attacks;
}

// A take armed while the cable is silent keeps the first click's attack whole; a take begun
// inside a tone fades in over its first 10 ms.
TEST_F(TakeStartTest, ATakeArmedInSilenceKeepsItsFirstAttackAndOneBegunInSoundFadesIn) {
    const std::string clicks = world.root() + "/clicks.wav";
    writeClicks(clicks, 4);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string path = world.root() + "/armed" + std::to_string(round) + ".wav";
        command("capture-start 0 record=" + path);
        p::Sleep(300);
        command("render-start 0 source=wav:" + clicks);
        p::Sleep(1200);
        command("render-stop 0");
        command("capture-stop 0");
        sim::WavAudio wav;
        std::string error;
        ASSERT_TRUE(sim::readWavFile(path, wav, error)) << error;
        std::vector<float> left;
        for (std::size_t i = 0; i < wav.samples.size(); i += wav.channels) left.push_back(wav.samples[i]);
        const std::vector<float> attacks = clickAttacks(left);
        ASSERT_EQ(attacks.size(), 4u);
        EXPECT_GT(attacks[0], 0.45f) << "the first click is ramped";
        EXPECT_GT(attacks[0], attacks[1] * 0.9f);
        p::Sleep(200);
    }
    command("render-start 0 source=tone:440");
    p::Sleep(300);
    const std::vector<float> inside = take("inside", 300);
    command("render-stop 0");
    const std::size_t onset = firstSound(inside);
    ASSERT_LT(onset + kRate / 10, inside.size());
    EXPECT_LT(peak(inside, onset, kRate / 1000), kToneLevel * 0.25f) << "a take begun inside sound starts on a step";
    EXPECT_GT(peak(inside, onset + kRate / 100, kRate / 200), kToneLevel * 0.9f);
}

// A take holds what was asked: as long as it ran, from its first frame, with the tone inside it
// whole. What the engine had not yet written when the take began is silence in it, as a real
// recording application receives, not time taken off the take.
TEST_F(TakeStartTest, ATakeHoldsAsLongAsItRanWithTheToneWholeInside) {
    command("render-start 0 source=tone:440");
    p::Sleep(200);
    const std::string path = world.root() + "/long.wav";
    const auto started = std::chrono::steady_clock::now();
    command("capture-start 0 record=" + path);
    p::Sleep(3000);
    command("capture-stop 0");
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    command("render-stop 0");
    sim::WavAudio wav;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(path, wav, error)) << error;
    ASSERT_EQ(wav.sampleRate, kRate);
    EXPECT_GE(wav.frames(), static_cast<std::size_t>(kRate) * 3) << "the take is shorter than asked";
    EXPECT_LE(wav.frames(), static_cast<std::size_t>(kRate * ran) + kRate / 100) << "longer than it ran";
    std::vector<float> left;
    for (std::size_t i = 0; i < wav.samples.size(); i += wav.channels) left.push_back(wav.samples[i]);
    const std::size_t onset = firstSound(left);
    // The tone arrives behind the recording side's cushion, then holds to the end.
    EXPECT_LT(onset, kRate / 10);
    std::size_t quiet = 0;
    std::size_t longestQuiet = 0;
    for (std::size_t i = onset; i < left.size(); ++i) {
        quiet = std::fabs(left[i]) < 1e-4f ? quiet + 1 : 0;
        longestQuiet = std::max(longestQuiet, quiet);
    }
    EXPECT_LT(longestQuiet, 4u) << "a gap inside the take";
}

}  // namespace
}  // namespace kova::test
