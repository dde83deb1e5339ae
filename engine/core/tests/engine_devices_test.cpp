// The engine's own device layer: the stand-in cable driver's mapped cables, an input
// channel's capture and node, and the monitor output, without fakes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/core/engine_support.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/core/tests/engine_test_support.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// These tests never call startEngine; they set the fields of the implementation by hand and build
// and process the graph on the test's own thread.
class EngineDevicesTest : public SimWorldTest {
protected:
    // Builds with engineMutex held, and returns the outcome so that each test can tell a committed
    // graph from one that failed to prepare.
    Outcome build() {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        return impl.tryBuildGraph();
    }

    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
    // Refers into the object owned by `engine`, so it must be declared after it and must not be
    // used once engine.reset() has run.
    Engine::Impl& impl = *engine->impl();
};

TEST_F(EngineDevicesTest, InputChannelWithACaptureThatDoesNotRunYet) {
    // The channel is assembled by hand in dependency order: the node is given a feed taken from
    // the capture object, so the capture has to exist first. Nothing starts the capture, hence no
    // device rate and no converter block.
    impl.cableKind[3].store(CableKind::InputChannel);
    impl.capture[3] = std::make_unique<WasapiCapture>();
    impl.captureNode[3] =
        std::make_unique<CaptureSourceNode>(captureFeedOf(impl.capture[3].get()), &impl.inputDriftAdjust[3]);
    EXPECT_TRUE(engine->cableHasSource(3));
    OutputCapture capture;
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_NE(impl.graph->outputBlock(703), nullptr);
    EXPECT_EQ(impl.graph->outputBlock(403), nullptr) << "no device rate yet: no converter";
    impl.graph->process(256);

    const CableMeterSnapshot meters = engine->getCableMeters(3);
    EXPECT_TRUE(meters.isInput);
    EXPECT_FALSE(meters.active);
    EXPECT_EQ(meters.capFill, 0u);
    EXPECT_EQ(meters.capUnderrun, 0u);
    LeaveGraphMutation(&impl);  // a capture that does not run is not trimmed
    engine.reset();             // stops and destroys the capture and its node
}

TEST_F(EngineDevicesTest, MarkedCableWithoutADriverMappingCannotPrepare) {
    OutputCapture capture;
    // Only the flag is set; the driver was never asked to map the cable. The build outcome is then
    // CommittedGraphFailed, with graphReady false and graphBuildFailed true, rather than a refused
    // mutation.
    impl.cableMapped[0].store(true);
    EXPECT_EQ(build(), Outcome::CommittedGraphFailed);
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_TRUE(impl.graphBuildFailed.load());
    EXPECT_NE(capture.out().find("[Engine] Graph prepare failed\n"), std::string::npos);
}

TEST_F(EngineDevicesTest, ClosedMonitorOutputHasNoBuffer) {
    EXPECT_EQ(impl.devices->monitorBufferFrames(), 0u);
    EXPECT_EQ(Engine::Impl::outputBufferMs(&impl), 0u);
    EXPECT_NE(impl.devices->makeMonitorSink(SinkLinks{}), nullptr) << "a sink can wait for its device";
}

// With the stand-in driver in this process and the first two cables mapped.
class EngineDriverTest : public EngineDevicesTest {
protected:
    // The order matters: the driver must be up before connect, and connected before a cable is
    // mapped. The cableMapped flags are set by hand because startEngine does not run here.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
        OutputCapture quiet;
        ASSERT_TRUE(impl.driver->connect());
        for (std::uint32_t c = 0; c < 2; ++c) {
            ASSERT_TRUE(impl.driver->mapCable(c));
            impl.cableMapped[c].store(true);
        }
    }
    void TearDown() override {
        engine.reset();  // unmaps and disconnects before the driver goes
        driver.stop();
    }
    // Sends one driver command and returns the fields of its reply. A refused command is recorded
    // as a failure but does not end the test.
    std::map<std::string, std::string> run(const std::string& command) {
        const std::string reply = driver.command(command);
        EXPECT_TRUE(sim::DriverControl::isOk(reply)) << command << " -> " << reply;
        return sim::DriverControl::fields(reply);
    }
    // Points into the mapping shared with the driver, so it is usable only while that cable stays
    // mapped.
    CableSharedHeader* header(std::uint32_t c) { return impl.driver->mapping(c).header; }

    sim::CableDriver driver;
};

TEST_F(EngineDriverTest, PlayedAudioReachesTheMixer) {
    run("render-start 0 source=tone:1000 manual=1");
    // In manual mode the test supplies the frames itself. 960 frames are two blocks of 480, so the
    // single block processed below finds a full block waiting.
    run("render-write 0 frames=960");
    OutputCapture quiet;
    ASSERT_EQ(build(), Outcome::Committed);
    impl.graph->process(480);
    const AudioBlock* source = impl.graph->outputBlock(100);
    const AudioBlock* mixer = impl.graph->outputBlock(500);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(source->frames, 480u);
    float loudest = 0.0f;
    // The samples of all channels lie in one array, so the scan covers frames times channels.
    for (std::uint32_t i = 0; i < mixer->frames * mixer->channels; ++i) loudest = std::max(loudest, std::fabs(mixer->data[i]));
    EXPECT_GT(loudest, 0.01f) << "the tone is in the mix";

    const CableMeterSnapshot meters = engine->getCableMeters(0);
    EXPECT_TRUE(meters.active);
    EXPECT_EQ(meters.sampleRate, 48000u);
    EXPECT_EQ(meters.channels, 2u);
}

TEST_F(EngineDriverTest, ReleaseRealignsAMappedCableOnTheWriter) {
    const std::uint32_t generation =
        static_cast<std::uint32_t>(sim::DriverControl::number(run("render-start 1 manual=1"), "generation"));
    // 4803 is three frames more than ten blocks of 480, so equal positions afterwards mean the
    // reader jumped exactly to the writer instead of advancing by whole blocks.
    run("render-write 1 frames=4803");
    LeaveGraphMutation(&impl);
    EXPECT_EQ(SharedFields::load(header(1)->renderReadPos), SharedFields::load(header(1)->renderWritePos))
        << "no monitor output: everything queued is dropped";
    EXPECT_EQ(SharedFields::load(header(1)->renderAckGeneration), generation);
}

TEST_F(EngineDriverTest, RecordingStreamSetsTheCaptureFeedRate) {
    // The override comes before the stream starts and the stream before the build, because the
    // build is where the feed rates checked below are chosen. The three cables then cover the
    // three cases: 44100 with a recording stream, 48000 mapped without one, 0 unmapped.
    run("override 1 capture=3:44100:2");
    run("capture-start 1 manual=1");
    OutputCapture capture;
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.captureFeedRate[1], 44100u);
    EXPECT_EQ(impl.captureFeedRate[0], 48000u) << "no recording stream: the graph rate";
    EXPECT_EQ(impl.captureFeedRate[2], 0u) << "not mapped by the driver";
    EXPECT_NE(capture.out().find("[Engine] Capture feed cable 1: converting 48000 -> 44100 Hz\n"), std::string::npos);
}

}  // namespace
}  // namespace kova::test
