// The started engine against the stand-in driver and stand-in output devices, with the
// coordinator's clock ten times faster than real time: device loss, return and the other
// faults the coordinator and the watchdog answer.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "engine/core/engine.h"
#include "engine/process/engine_clock.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "tests/support/sim_world.h"

namespace kova::test {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;

// Endpoint ids key every device call in these tests: a device is declared, unplugged, faulted and
// read back by the same string.
inline constexpr const char16_t* kE2eSpeakers = u"{0.0.0.00000000}.{e2e-speakers}";
inline constexpr const char16_t* kE2eHeadset = u"{0.0.0.00000000}.{e2e-headset}";

// Returns the raw counter with no division by its frequency, so it counts 100 ns units only where
// the counter runs at 10 MHz. soundSince compares it directly with a chunk's time100ns. It is real
// time, not the scaled engine clock.
inline std::int64_t counter100ns() {
    p::LARGE_INTEGER now{};
    p::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

class RecoveryWorld : public SimWorldTest {
protected:
    // Installs the clock before an Engine exists; the engine itself waits for startPlaying, so a
    // test can declare devices and save settings first.
    void SetUp() override {
        setEngineClockForTesting(&clock);
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
    }
    // The engine stops while its driver and clock still exist, and the clock pointer is cleared
    // before the member it points to dies. `engine` is null when a test failed early or reset it
    // itself.
    void TearDown() override {
        if (engine) stopEngine(engine->impl());
        engine.reset();
        driver.stop();
        setEngineClockForTesting(nullptr);
    }

    // A failed ASSERT leaves only this helper; the calling test runs on, already marked as failed.
    void addDevice(const char16_t* id, const char16_t* desc) {
        as::DeviceDeclaration device;
        device.id = id;
        device.deviceDesc = desc;
        device.interfaceName = u"E2E Audio";
        ASSERT_TRUE(as::addDevice(device));
    }
    void makeDefault(const char16_t* id) {
        as::setDefaultEndpoint(p::eRender, p::eConsole, id);
        as::setDefaultEndpoint(p::eRender, p::eMultimedia, id);
    }

    // Starts the engine with cables 0..cables-1 sent to the monitored bus and playing tones.
    void startPlaying(std::uint32_t cables = 1, float sendDb = 0.0f) {
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(startEngine(engine->impl()));
        engine->setMonitorBus("bus-0");
        for (std::uint32_t c = 0; c < cables; ++c) {
            ASSERT_TRUE(engine->setSend(c, "bus-0", sendDb, false, false));
            engine->impl()->cableMuted[c].store(false);
            // Cable 0 plays 300 Hz, cable 1 350 Hz, and so on in 50 Hz steps, so each cable can be
            // told apart by pitch.
            const std::string reply = driver.command("render-start " + std::to_string(c) + " source=tone:" +
                                                     std::to_string(300 + 50 * c));
            ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
        }
    }

    // Whether `id` played sound after the counter value `since` (100 ns units).
    static bool soundSince(const char16_t* id, std::int64_t since) {
        for (const as::PlayedChunk& chunk : as::playedAudio(id)) {
            // Whole chunks stamped at or before `since` are skipped, so sound from before a fault
            // cannot pass for recovery.
            if (static_cast<std::int64_t>(chunk.time100ns) <= since) continue;
            for (float v : chunk.samples) {
                if (std::fabs(v) > 1e-3f) return true;
            }
        }
        return false;
    }
    // Polls in real time, by default up to 4000 times 5 ms, then checks once more after the last
    // sleep. The condition runs on the test thread, so it should read only state that is safe to
    // share.
    template <class Condition>
    static bool waitFor(Condition condition, int ms = 20000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (condition()) return true;
            p::Sleep(5);
        }
        return condition();
    }
    bool waitForSound(const char16_t* id, std::int64_t since, int ms = 20000) {
        return waitFor([&] { return soundSince(id, since); }, ms);
    }

    ScaledEngineClock clock{10};
    sim::CableDriver driver;
    std::unique_ptr<Engine> engine;
};

}  // namespace kova::test
