// Engine start against the stand-in driver's mapping failures, and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/core/workers/render_thread.h"
#include "engine/core/tests/realtime_counts.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "tests/support/sim_world.h"

namespace kova::test {
namespace {

namespace p = kova::platform;

// Global because the sleep hook is a plain function pointer and cannot carry state of its own.
std::vector<p::DWORD> gSleeps;
void recordSleep(p::DWORD ms) { gSleeps.push_back(ms); }

class EngineStartTest : public SimWorldTest {
protected:
    // The list outlives each test, so it is emptied here. With the hook installed, the retry
    // delays are recorded instead of waited for.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
        gSleeps.clear();
        setMappingSleepForTesting(&recordSleep);
    }
    // Runs after a failed assertion too. The engine is stopped and destroyed while the driver is
    // still there, since it holds mappings and a control handle that belong to it.
    void TearDown() override {
        setMappingSleepForTesting(nullptr);
        if (engine) stopEngine(engine->impl());
        engine.reset();
        driver.stop();
    }
    std::string faultFile() const { return world.kovaDataDir() + "/engine-fault.json"; }

    sim::CableDriver driver;
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
};

TEST_F(EngineStartTest, AccessDeniedGivesUpAfterTheFirstPassAndWritesTheFaultFile) {
    // No cable is named, so the mapping request fails for all ten with Win32 error 5, access
    // denied.
    ASSERT_EQ(driver.command("fault code=0x226000 error=5").rfind("ok", 0), 0u);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(startEngine(engine->impl()));
    const std::string log = testing::internal::GetCapturedStdout();
    // No recorded sleep means no second pass: a denial is treated as final, unlike the error in
    // the next test.
    EXPECT_TRUE(gSleeps.empty());
    EXPECT_NE(log.find("[Engine] Incomplete driver mapping (0/10); startup aborted\n"), std::string::npos);
    EXPECT_NE(log.find("[Engine] DRIVER CONTROL REJECTED (Win32 5): the installed driver did not authorize this "
                       "packaged standard-user engine"),
              std::string::npos);
    EXPECT_NE(log.find("[Engine] Resident driver at failure: 1.2.3\n"), std::string::npos);
    // Compared byte for byte, including the UTF-8 byte order mark and the CRLF line ends. The raw
    // version packs 1.2.3 one byte per part: 1 * 65536 + 2 * 256 + 3 = 66051.
    EXPECT_EQ(readFile(faultFile()),
              "\xEF\xBB\xBF{\r\n"
              "  \"stage\": \"driver-mapping\",\r\n"
              "  \"cablesMapped\": 0,\r\n"
              "  \"cablesRequired\": 10,\r\n"
              "  \"win32Error\": 5,\r\n"
              "  \"residentDriverVersion\": \"1.2.3\",\r\n"
              "  \"residentDriverVersionRaw\": 66051\r\n"
              "}\r\n");
    EXPECT_FALSE(engine->impl()->running.load());
    EXPECT_EQ(engine->impl()->driver->controlHandle(), p::INVALID_HANDLE_VALUE);
}

TEST_F(EngineStartTest, NineMappableCablesRetryOnTheLadderThenUnwind) {
    // Only cable 9 fails, and with an error other than access denied, so nine cables map and the
    // start keeps retrying.
    ASSERT_EQ(driver.command("fault code=0x226000 cable=9 error=31").rfind("ok", 0), 0u);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(startEngine(engine->impl()));
    const std::string log = testing::internal::GetCapturedStdout();
    // Seven waits, 3550 ms in all if they were real, before the start gives up.
    EXPECT_EQ(gSleeps, (std::vector<p::DWORD>{50, 100, 200, 400, 800, 1000, 1000}));
    EXPECT_NE(log.find("[Engine] Incomplete driver mapping (9/10); startup aborted\n"), std::string::npos);
    EXPECT_NE(log.find("[Engine] Last MAP_BUFFER error: 31\n"), std::string::npos);
    EXPECT_NE(readFile(faultFile()).find("\"cablesMapped\": 9,\r\n"), std::string::npos);
    // Startup is all or nothing: the nine cables that did map must be released again, in the
    // driver connection as well as in the engine's flags.
    for (std::uint32_t c = 0; c < kCables; ++c) {
        EXPECT_FALSE(engine->impl()->driver->isMapped(c)) << c;
        EXPECT_FALSE(engine->impl()->cableMapped[c].load()) << c;
    }
    EXPECT_EQ(engine->impl()->mappedCableCount.load(), 0u);
}

TEST_F(EngineStartTest, TenMappedDeleteAnOldFaultFileAndStopTwiceIsHarmless) {
    // Plants a leftover from an earlier failure, so that the check below shows a successful start
    // removing it.
    writeFile(faultFile(), "old");
    ASSERT_TRUE(startEngine(engine->impl()));
    EXPECT_FALSE(fileExists(faultFile()));
    EXPECT_TRUE(startEngine(engine->impl()));  // already running: nothing changes
    EXPECT_TRUE(engine->impl()->controlReady.load());
    EXPECT_NE(engine->impl()->renderThread, nullptr);
    stopEngine(engine->impl());
    EXPECT_FALSE(engine->impl()->running.load());
    EXPECT_EQ(engine->impl()->renderThread, nullptr);
    EXPECT_EQ(engine->impl()->stopEvent, nullptr);
    EXPECT_EQ(engine->impl()->mappedCableCount.load(), 0u);
    // The stopped render thread must have given back its hold on the system timer resolution.
    EXPECT_EQ(renderTimerResolutionHolders(), 0u);
    // Runs with the thread and event already gone, so it has to cope with null members. TearDown
    // stops the engine that is started again below.
    stopEngine(engine->impl());
    // A stopped engine starts again.
    ASSERT_TRUE(startEngine(engine->impl()));
}

TEST_F(EngineStartTest, StopLogsRenderStoppedOncePerRunningStream) {
    namespace as = kova::platform::audio_service;
    const char16_t* speakers = u"{0.0.0.00000000}.{stop-speakers}";
    const char16_t* headset = u"{0.0.0.00000000}.{stop-headset}";
    for (const char16_t* id : {speakers, headset}) {
        as::DeviceDeclaration device;
        device.id = id;
        // This compares pointers, not text, which works because the loop hands out the same two
        // pointers.
        device.deviceDesc = id == speakers ? u"Speakers" : u"Headset";
        device.interfaceName = u"Stop Audio";
        device.recordPlayed = false;
        ASSERT_TRUE(as::addDevice(device));
    }
    // Both default roles go to the speakers, so the headset is opened only by the bus assignment
    // below. That makes two separate streams to stop.
    as::setDefaultEndpoint(p::eRender, p::eConsole, speakers);
    as::setDefaultEndpoint(p::eRender, p::eMultimedia, speakers);
    ASSERT_TRUE(startEngine(engine->impl()));
    // If the monitor stream were not running here, the count at the end would be short for the
    // wrong reason.
    ASSERT_TRUE(engine->impl()->outputActive.load());
    std::string error;
    ASSERT_TRUE(engine->setBusOutputDevice("bus-4", headset, &error)) << error;

    // Capturing starts only now, so lines logged while the streams were being set up cannot enter
    // the count.
    testing::internal::CaptureStdout();
    stopEngine(engine->impl());
    const std::string log = testing::internal::GetCapturedStdout();
    std::size_t stops = 0;
    for (std::size_t at = log.find("[WASAPI] Render stopped\n"); at != std::string::npos;
         at = log.find("[WASAPI] Render stopped\n", at + 1)) {
        ++stops;
    }
    EXPECT_EQ(stops, 2u) << "the monitor stream and the bus stream\n" << log;
}

// Doubling from 50 ms gives 800 at pass 4; pass 5 would be 1600 and is held at 1000, as is pass 6.
TEST(EngineStartLadderTest, DelaysDoubleUpToOneSecond) {
    const p::DWORD expected[] = {50, 100, 200, 400, 800, 1000, 1000};
    for (std::uint32_t pass = 0; pass < 7; ++pass) EXPECT_EQ(mappingRetryDelayMs(pass), expected[pass]);
}

}  // namespace
}  // namespace kova::test
