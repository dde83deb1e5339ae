// Building the graph from cables, chains and the monitor output, and publishing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/core/tests/engine_test_support.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// Each test sets up cables, devices and chains on the engine's impl, runs one or more builds and
// then reads the outcome from impl, the graph's nodes and the captured log. The node ids used in
// the checks combine a base and the cable: 100 + cable for an application source, 400 + cable for
// its converter, 1000 + 100 * cable + slot for a chain effect. 500 is the mixer and 601 the
// limiter.
class GraphBuildTest : public EngineFixture {
protected:
    // Holds engineMutex just for the build, so the checks that follow read impl unlocked. The
    // mutex is recursive, so code inside the build can take it again on the same thread.
    Outcome build() {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        return impl.tryBuildGraph();
    }
    // A node counts as part of the graph when it has an output block, so this also gives false for
    // ids that were never wired.
    bool has(std::uint32_t id) const { return impl.graph->outputBlock(id) != nullptr; }
    // The first sample the mixer delivers for one period.
    float mixerOutput() {
        // Every call advances the graph by one period of 256 frames. The result is -1 when the
        // mixer has no block or no frames, a value the positive test signals can't produce, so a
        // missing mixer isn't mistaken for silence.
        impl.graph->process(256);
        const AudioBlock* block = impl.graph->outputBlock(500);
        return block != nullptr && block->frames > 0 ? block->data[0] : -1.0f;
    }
    // A cable at 48 kHz whose recording side is read at 44.1 kHz stereo, so its feed converts.
    FakeCable& recordAt44100(std::uint32_t cable) {
        // Call this before the build that should see it. The returned reference is the fake's live
        // header, so a test can change the override or the generation between two builds.
        FakeCable& recording = devices.cable(cable);
        recording.header.sampleRate = 48000;
        recording.header.channels = 2;
        recording.header.captureActive = 1;
        recording.header.captureRateOverride = 44100;
        recording.header.captureChannelsOverride = 2;
        return recording;
    }
    // Appends the effect at the end of the cable's chain, so call order is slot order. With
    // enabled false, leaves chooses whether the disabled effect drops out of the graph or keeps
    // its node.
    GainEffect* addEffect(std::uint32_t cable, float gain, bool enabled = true, bool leaves = true,
                          std::int32_t latency = 0) {
        auto effect = std::make_unique<GainEffect>(gain, latency);
        // Taken before the move below. The chain owns the effect from then on, so the pointer is
        // good only while its slot exists.
        GainEffect* raw = effect.get();
        raw->leaves = leaves;
        PluginChain& chain = chainOf(impl, cable);
        const std::uint32_t slot = chain.appendPlugin(std::move(effect), "");
        chain.findSlot(slot)->enabled = enabled;
        // The slot's enabled flag and the effect's own bypass flag are separate values, so both
        // are set to describe the same state.
        raw->bypassed.store(!enabled);
        return raw;
    }
};

// An application cable's converter follows its stream, whatever rate it takes next; at the
// graph rate it passes the frames through unchanged.
TEST_F(GraphBuildTest, ApplicationCablesAtTheGraphRatePassThroughTheirConverter) {
    OutputCapture capture;
    makeAppCable(impl, 0, 48000);
    // Rate 0 stands for a cable whose stream hasn't been seen yet; the build gives its converter
    // the graph rate as input rate.
    makeAppCable(impl, 1, 0);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_TRUE(has(100));
    EXPECT_TRUE(has(101));
    EXPECT_TRUE(has(400));
    EXPECT_TRUE(has(401));
    EXPECT_EQ(impl.cableSourceNodeId[0], 400u);
    EXPECT_EQ(impl.cableChainEndNodeId[1], 401u) << "an empty chain feeds the mixer from the converter";
    EXPECT_EQ(impl.cableOutputNodeId[1], 801u) << "through the cable's path fade";
    ASSERT_NE(impl.sourceConverter[0], nullptr);
    EXPECT_TRUE(impl.sourceConverter[0]->followsInputRate());
    EXPECT_EQ(impl.sourceConverter[1]->inRate(), 48000u) << "a stream not seen yet starts at the graph rate";
    EXPECT_FALSE(impl.sourceConverter[0]->hasConverter()) << "no converter state with nothing to convert";
    EXPECT_FALSE(impl.sourceConverter[1]->hasConverter());
    EXPECT_TRUE(impl.spareStreamConverter.holder.hasConverter()) << "one spare for the first stream at another rate";
    EXPECT_EQ(OutputCapture::count(capture.out(), "[SrcNode] Initialized"), 0u) << "nothing to convert yet";
    // Two cables deliver a constant 0.1 each, so the first mixed sample is 0.1 + 0.1 = 0.2. Losing
    // one cable would give 0.1, and a missing mixer block -1.
    EXPECT_NEAR(mixerOutput(), 0.2f, 1e-6f) << "both cables reach the mixer at gain 1, unchanged";
    EXPECT_TRUE(impl.graphReady.load());
    EXPECT_EQ(impl.graphRate.load(), 48000u);
    EXPECT_EQ(impl.graphChannels.load(), 2u);
    EXPECT_EQ(impl.monitorMixer.load() != nullptr, true);
    EXPECT_TRUE(impl.chains[0] != nullptr) << "every cable with a source gets a chain";
    EXPECT_EQ(impl.chains[2], nullptr);
    // The buffers are sized for the largest block, not the current period: 4096 frames * 2
    // channels = 8192 samples.
    for (const auto& buffer : impl.busMixBuffer) EXPECT_EQ(buffer.size(), 4096u * 2u);
    EXPECT_NE(capture.out().find("[Engine] Graph built: 2 cables, 48000Hz 2ch\n"), std::string::npos);
}

TEST_F(GraphBuildTest, CableAtAnotherRateGetsAConverter) {
    // 44100 differs from the 48000 graph rate, so the build itself makes the converter state. The
    // chain is empty, so node 404 is both the cable's source and its chain end.
    makeAppCable(impl, 4, 44100);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_TRUE(has(104));
    EXPECT_TRUE(has(404));
    EXPECT_EQ(impl.cableSourceNodeId[4], 404u);
    EXPECT_EQ(impl.cableChainEndNodeId[4], 404u);
    EXPECT_TRUE(impl.sourceConverter[4]->hasConverter());
}

// A stream that left the graph rate between builds took the spare on the render thread; the
// next build keeps that state with the cable and makes a new spare, and a cable whose stream
// changed rate while the spare was gone gets its own state from the build.
TEST_F(GraphBuildTest, TheSpareTakenBetweenBuildsIsMadeAgainAndEveryStreamAwayFromTheGraphRateHasItsState) {
    makeAppCable(impl, 0, 48000);
    makeAppCable(impl, 1, 48000);
    ASSERT_EQ(build(), Outcome::Committed);
    SrcNode* first = impl.sourceConverter[0].get();
    // This question has a side effect: asking for a rate away from the graph's makes the converter
    // take the one spare, which is what the render thread does when a stream changes rate.
    ASSERT_TRUE(first->readyFor(44100));
    EXPECT_TRUE(impl.spareStreamConverter.taken.load());
    // The spare is already taken by cable 0, so the second converter has no state to convert with
    // and must say it isn't ready.
    EXPECT_FALSE(impl.sourceConverter[1]->readyFor(96000)) << "its stream waits for the build";
    // The rates are stored only now, so the first build saw both streams at 48000 and the second
    // finds them at 44100 and 96000.
    impl.cableRate[0].store(44100);
    impl.cableRate[1].store(96000);
    ASSERT_EQ(build(), Outcome::Committed);
    // The same object must come back, since it holds the state it took from the spare; a new
    // converter would lose the stream's history.
    EXPECT_EQ(impl.sourceConverter[0].get(), first);
    EXPECT_TRUE(first->hasConverter());
    EXPECT_TRUE(impl.sourceConverter[1]->hasConverter());
    EXPECT_TRUE(impl.sourceConverter[1]->readyFor(96000));
    EXPECT_FALSE(impl.spareStreamConverter.taken.load());
    EXPECT_TRUE(impl.spareStreamConverter.holder.hasConverter());
}

// A stream of a 440 Hz tone at its own rate, delivered as a cable's ring reader delivers it:
// as many stream frames as the graph's periods are worth. Its position outlives the source
// nodes, as a ring's reader does across builds.
struct ToneStream {
    // Both counters are running totals since the start of the stream. Held outside the node, they
    // let a source made by a later build continue at the next frame instead of restarting the
    // tone.
    std::uint32_t rate = 44100;
    std::uint64_t graphFrames = 0;
    std::uint64_t streamFrames = 0;
};
class ToneStreamSource final : public AudioNode {
public:
    explicit ToneStreamSource(ToneStream& stream) : stream_(stream) {}
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(AudioBlock& out, const AudioBlock*, std::uint32_t) override {
        stream_.graphFrames += out.frames;
        // Working from totals keeps the division's remainder from being lost. At 44100, a period
        // of 480 frames is due exactly 441; periods of 256 are due 235, 235, 235, 235 and then
        // 236, as 1280 graph frames come to 1176 stream frames.
        const std::uint64_t due = stream_.graphFrames * stream_.rate / 48000u;
        const auto n = static_cast<std::uint32_t>(due - stream_.streamFrames);
        for (std::uint32_t f = 0; f < n; ++f, ++stream_.streamFrames) {
            // The phase comes from the absolute frame number, so the tone is continuous across
            // calls and across source nodes. Any jump in the output then comes from what lies
            // behind the source.
            const double phase = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(stream_.streamFrames) / stream_.rate;
            for (std::uint32_t c = 0; c < out.channels; ++c) out.data[f * out.channels + c] = static_cast<float>(0.5 * std::sin(phase));
        }
        // Reports fewer frames than were asked for when the stream is slower than the graph, so
        // the converter works with the real count, 441 of 480 for example.
        out.frames = n;
    }
    const char* name() const override { return "Tone"; }
    std::uint32_t numInputs() const override { return 0; }

private:
    ToneStream& stream_;
};

// A 44.1 kHz cable nobody touches while another cable's chain changes, rebuild after rebuild:
// its converter reads on with the history and the frames it holds, so the tone it delivers
// to the graph has no step and no gap. A change of its own stream rate gets a new converter.
TEST_F(GraphBuildTest, AnUntouchedCablesConverterReadsOnAcrossRebuilds) {
    ToneStream stream;
    // Runs when a build makes a source. Cable 1 gets a node on the shared stream however often it
    // is made anew; the other cables get a constant.
    devices.cableSourceMaker = [&](std::uint32_t cable) -> std::unique_ptr<AudioNode> {
        if (cable == 1) return std::make_unique<ToneStreamSource>(stream);
        return std::make_unique<ConstantSource>(0.1f);
    };
    makeAppCable(impl, 0, 48000);
    makeAppCable(impl, 1, 44100);
    ASSERT_EQ(build(), Outcome::Committed);
    const SrcNode* converter = impl.sourceConverter[1].get();
    ASSERT_NE(converter, nullptr);
    std::vector<float> take;
    // The lambda returns void because ASSERT_NE needs that. A failed assertion therefore leaves
    // only the lambda, and the test goes on with a shorter take.
    const auto run = [&](int periods) {
        for (int p = 0; p < periods; ++p) {
            impl.graph->process(480);
            const AudioBlock* block = impl.graph->outputBlock(401);
            ASSERT_NE(block, nullptr);
            // Keeps just the first channel, as the source writes the same value to every channel.
            for (std::uint32_t f = 0; f < block->frames; ++f) take.push_back(block->data[f * block->channels]);
        }
    };
    // The first periods let the converter fill and settle. What they deliver is kept as history
    // but isn't judged.
    run(20);
    const std::size_t settled = take.size();
    for (int change = 0; change < 3; ++change) {
        // An effect added, one added disabled, one with latency: cable 0's path changes each time.
        addEffect(0, 0.5f, change != 1, true, change == 2 ? 64 : 0);
        ASSERT_EQ(build(), Outcome::Committed);
        // The pointer shows that the object survived; the samples taken afterwards show that its
        // history and queued frames did too.
        EXPECT_EQ(impl.sourceConverter[1].get(), converter) << "change " << change;
        run(10);
    }
    // Three changes of ten periods each, 30 * 480 = 14400 frames. A converter that started over
    // would have to fill again and deliver short periods.
    EXPECT_EQ(take.size(), settled + 30u * 480u) << "every period after the first ones is whole";
    // Samples of a steady sine obey x[i] = k * x[i-1] - x[i-2], with k about 1.9967 for 440 Hz at
    // 48 kHz. What remains is near zero on a clean tone and about as large as the step where the
    // tone jumps, and no phase has to be known.
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * 440.0 / 48000.0);
    double worst = 0.0;
    // Starts at the first sample after the first rebuild and looks two samples back, so that seam
    // is tested as well as the later ones.
    for (std::size_t i = settled; i < take.size(); ++i) {
        const double x = take[i], x1 = take[i - 1], x2 = take[i - 2];
        // Divided by the tone's amplitude of 0.5, so the limit of 0.01 below allows a deviation of
        // 0.005 in sample value.
        worst = std::max(worst, std::fabs(x - k * x1 + x2) / 0.5);
    }
    EXPECT_LT(worst, 0.01) << "the largest step of the converted tone, against its amplitude";

    // A stream seen at another rate keeps the converter too: it follows the rate itself.
    for (const std::uint32_t rate : {32000u, 48000u}) {
        impl.cableRate[1].store(rate);
        ASSERT_EQ(build(), Outcome::Committed);
        EXPECT_EQ(impl.sourceConverter[1].get(), converter) << rate;
        EXPECT_TRUE(has(401)) << rate;
    }
}

TEST_F(GraphBuildTest, InputChannelAtTheGraphRateStillGetsAConverter) {
    // Set up by hand: the kind makes the build take the cable's source from a capture device, node
    // 700 + 6. Unlike an application cable, the test gives it the graph rate to show that its
    // converter doesn't depend on a rate difference.
    impl.cableKind[6].store(CableKind::InputChannel);
    devices.capture(6);
    impl.cableRate[6].store(48000);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_TRUE(has(706));
    EXPECT_TRUE(has(406)) << "the converter applies the channel's drift correction";
    EXPECT_EQ(impl.cableSourceNodeId[6], 406u);
}

TEST_F(GraphBuildTest, MidiChannelFeedsTheMixerThroughItsInstrument) {
    makeMidiChannel(impl, 8);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_TRUE(has(308));
    // The instrument in node 308 feeds onwards without a converter node between.
    EXPECT_FALSE(has(408));
    // An exact zero also proves that the mixer delivered a block, since the helper gives -1 when
    // there is none.
    EXPECT_EQ(mixerOutput(), 0.0f) << "a synthesiser without notes is silent";
}

TEST_F(GraphBuildTest, ChainSlotsThatTakePartAreWiredInOrder) {
    makeAppCable(impl, 3, 48000);
    addEffect(3, 2.0f);
    // A gain of 100 makes wrong wiring obvious: with this slot in the path the mixer would deliver
    // 60 instead of 0.6.
    addEffect(3, 100.0f, /*enabled=*/false, /*leaves=*/true);
    addEffect(3, 3.0f);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_TRUE(has(1300));
    EXPECT_FALSE(has(1301)) << "a disabled slot whose effect leaves the graph";
    // The third effect keeps the id of its slot index, 2, although slot 1 has no node. Ids aren't
    // closed up when a slot is skipped.
    EXPECT_TRUE(has(1302));
    EXPECT_EQ(impl.cableChainEndNodeId[3], 1302u);
    EXPECT_NEAR(mixerOutput(), 0.1f * 2.0f * 3.0f, 1e-6f) << "source -> 1300 -> 1302 -> mixer";
}

TEST_F(GraphBuildTest, DisabledEffectThatStaysInTheGraphKeepsItsNode) {
    makeAppCable(impl, 2, 48000);
    // Disabled as in the test above, but leaves is false, so the effect keeps node 1200 and the
    // chain still ends there.
    addEffect(2, 5.0f, /*enabled=*/false, /*leaves=*/false);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_TRUE(has(1200));
    EXPECT_EQ(impl.cableChainEndNodeId[2], 1200u);
}

TEST_F(GraphBuildTest, EveryChainEffectAndInstrumentGetsTheRequestNotifier) {
    makeAppCable(impl, 0, 48000);
    GainEffect* effect = addEffect(0, 1.0f);
    // This effect gets no node, yet it must be able to reach the engine, so the notifier can't be
    // handed out only while nodes are wired.
    GainEffect* disabled = addEffect(0, 1.0f, false, true);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(effect->notifierContext, &impl);
    EXPECT_EQ(effect->notifier, &Engine::Impl::notifyPluginRequest);
    EXPECT_EQ(disabled->notifierContext, &impl) << "also effects outside the graph";
}

// The first two fields are the output's state before the build; the others are what the build must
// make of it. masterNode is the last node before the device, and graphChannels the width of the
// whole graph.
struct OutputCase {
    bool outputActive;
    std::uint32_t channels;
    bool sink;
    bool limiter;
    std::uint32_t masterNode;
    std::uint32_t graphChannels;
};

class GraphBuildOutputTest : public GraphBuildTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(GraphBuildOutputTest, MonitorPathFollowsTheOutput) {
    const OutputCase& c = GetParam();
    makeAppCable(impl, 0, 48000);
    impl.outputActive.store(c.outputActive);
    impl.outputChannels.store(c.channels);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.monitorSink != nullptr, c.sink);
    EXPECT_EQ(impl.masterLimiter != nullptr, c.limiter);
    EXPECT_EQ(impl.masterNodeId.load(), c.masterNode);
    EXPECT_EQ(impl.graphChannels.load(), c.graphChannels);
    // The limiter object and its node must agree: without a limiter nothing may stand under 601.
    EXPECT_EQ(has(601), c.limiter);
    if (c.limiter) {
        // With a limiter in the path its delay is published as the graph's latency; without one
        // the figure must be 0, not left over.
        EXPECT_EQ(impl.dspLatencyFrames.load(), static_cast<std::uint32_t>(impl.masterLimiter->latencySamples()));
    } else {
        EXPECT_EQ(impl.dspLatencyFrames.load(), 0u);
    }
    if (c.sink) {
        // The sink shares the gate's fade words and the drop counters.
        EXPECT_EQ(devices.lastLinks.targetGain, &impl.sinkGain);
        EXPECT_EQ(devices.lastLinks.currentGain, &impl.sinkCurrentGain);
        EXPECT_EQ(devices.lastLinks.freshFlag, &impl.appAudioFresh);
        EXPECT_EQ(devices.lastLinks.dropFramesCounter, &impl.monitorSinkDroppedFrames);
        EXPECT_EQ(devices.lastLinks.dropEventsCounter, &impl.monitorSinkDropEvents);
        // The fake device has to be given the case's channel count before the graph runs into it.
        devices.sinkOutput.channelCount = c.channels;
        // Eight periods, 2048 frames, give the sink time to start and bring its gain up before its
        // output is judged.
        for (int i = 0; i < 8; ++i) impl.graph->process(256);
        EXPECT_GT(devices.sinkOutput.framesWritten, 0u) << "the master node feeds the device";
        if (!c.limiter) {
            // The constant of 0.1 reaches the device unchanged when the limiter is absent. With
            // one in the path, only the arrival of frames is checked.
            EXPECT_NEAR(devices.sinkOutput.loudest, 0.1f, 0.02f) << "500 -> 600 directly";
        }
    }
}

// An inactive output leaves the graph at two channels even when 8 are set. An active one sets the
// graph's width, with a limiter at 2 and 10 channels; at 12 there is none, and the mixer, 500, is
// the master node itself.
INSTANTIATE_TEST_SUITE_P(GraphBuild, GraphBuildOutputTest,
                         ::testing::Values(OutputCase{false, 2, false, false, 500, 2},
                                           OutputCase{false, 8, false, false, 500, 2},
                                           OutputCase{true, 2, true, true, 601, 2},
                                           OutputCase{true, 10, true, true, 601, 10},
                                           OutputCase{true, 12, true, false, 500, 12}));

TEST_F(GraphBuildTest, MonitorSinkAndLimiterAreMadeOnceAndKept) {
    makeAppCable(impl, 0, 48000);
    impl.outputActive.store(true);
    impl.outputChannels.store(2);
    ASSERT_EQ(build(), Outcome::Committed);
    LimiterPlugin* limiter = impl.masterLimiter.get();
    // Nothing changed in between, so the second build must reuse both: the sink count stays 1 and
    // the limiter keeps its address.
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(devices.sinksMade, 1);
    EXPECT_EQ(impl.masterLimiter.get(), limiter);
}

// The two latencies are in samples and are judged by their sum, though a negative value in either
// one makes the result unknown.
struct LatencyCase {
    const char* what;
    std::int32_t chainLatency;
    std::int32_t instrumentLatency;
    bool unknown;
};

class GraphBuildLatencyTest : public GraphBuildTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(GraphBuildLatencyTest, CableLatencyBeyondTwoSecondsIsUnknown) {
    const LatencyCase& c = GetParam();
    OutputCapture capture;
    makeMidiChannel(impl, 5, std::make_unique<CountingInstrument>(c.instrumentLatency));
    addEffect(5, 1.0f, true, true, c.chainLatency);
    ASSERT_EQ(build(), Outcome::Committed);
    // The second build meets the same latency again. It is there for the log check: the message
    // must not repeat while the state lasts.
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.pdcUnknown[5].load(), c.unknown) << c.what;
    EXPECT_EQ(OutputCapture::count(capture.out(), "[Engine] Cable 5 reports plugin/instrument latency beyond 96000 "
                                                  "samples; reporting its latency as unknown\n"),
              c.unknown ? 1u : 0u)
        << "logged once, not at every build";
}

// The limit is 96000 samples, two seconds at 48 kHz, and is inclusive: 48000 + 48000 is still
// known. 50000 + 50000 isn't, although each part alone would pass.
INSTANTIATE_TEST_SUITE_P(GraphBuild, GraphBuildLatencyTest,
                         ::testing::Values(LatencyCase{"plain", 512, 0, false},
                                           LatencyCase{"effect at 100000", 100000, 0, true},
                                           LatencyCase{"negative effect", -1, 0, true},
                                           LatencyCase{"sum above 96000", 50000, 50000, true},
                                           LatencyCase{"sum at 96000", 48000, 48000, false},
                                           LatencyCase{"negative instrument", 0, -5, true}));

TEST_F(GraphBuildTest, LatencyFlagClearsWhenTheLatencyComesBack) {
    OutputCapture capture;
    makeAppCable(impl, 1, 48000);
    GainEffect* effect = addEffect(1, 1.0f, true, true, 100000);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_TRUE(impl.pdcUnknown[1].load());
    chainOf(impl, 1).slots[0]->enabled = false;  // leaves the graph, and its latency with it
    effect->bypassed.store(true);
    ASSERT_EQ(build(), Outcome::Committed);
    // The flag is worked out afresh by each build from the effects that take part, so removing the
    // 100000 samples from the path is enough to clear it.
    EXPECT_FALSE(impl.pdcUnknown[1].load());
    EXPECT_FALSE(impl.pdcUnknownLogged[1]);
}

TEST_F(GraphBuildTest, NoSourceMeansNoGraph) {
    OutputCapture capture;
    // The outcome separates the two halves: the change itself is committed, but no graph could be
    // made from it. The flags and the empty mixer pointer must agree with that.
    ASSERT_EQ(build(), Outcome::CommittedGraphFailed);
    EXPECT_TRUE(impl.graphBuildFailed.load());
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_EQ(impl.monitorMixer.load(), nullptr);
    EXPECT_NE(capture.out().find("[Engine] No active cables — graph empty\n"), std::string::npos);
}

TEST_F(GraphBuildTest, SourceThatCannotBeMadeLeavesTheMixerInputUnwired) {
    OutputCapture capture;
    makeAppCable(impl, 0, 48000);
    makeAppCable(impl, 9, 48000);
    // Cable 0 stays healthy on purpose. One cable that can't be wired fails the whole build; no
    // graph with the remaining cables is published.
    devices.noSource[9] = true;
    ASSERT_EQ(build(), Outcome::CommittedGraphFailed);
    EXPECT_TRUE(impl.graphBuildFailed.load());
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_EQ(impl.monitorMixer.load(), nullptr);
    EXPECT_NE(capture.out().find("[Engine] Cable 9 mixer input could not be wired\n"), std::string::npos);
}

TEST_F(GraphBuildTest, FaultInAnEffectsPrepareFailsTheBuildAndFreesItsNodes) {
    OutputCapture capture;
    makeAppCable(impl, 0, 48000);
    // The effect raises an access violation, status 0xC0000005 on Windows, while the build
    // prepares its node. The build has to catch it and return an outcome instead of ending the
    // process.
    addEffect(0, 1.0f)->faultInPrepare = true;
    ASSERT_EQ(build(), Outcome::CommittedGraphFailed);
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_TRUE(impl.graphBuildFailed.load());
    EXPECT_FALSE(impl.graph->isReady());
    // The source of the same cable had no fault, yet its node is gone too: a faulted build leaves
    // no partly built graph behind.
    EXPECT_FALSE(has(100));
    EXPECT_NE(capture.out().find("[Engine] Graph build faulted (0xC0000005); no graph published\n"),
              std::string::npos);
    // Destroys the effect along with its slot, so the next build prepares only nodes that can
    // succeed. It shows that the fault left nothing behind that blocks a later build.
    chainOf(impl, 0).slots.clear();
    EXPECT_EQ(build(), Outcome::Committed) << "the next build after the effect is gone succeeds";
}

TEST_F(GraphBuildTest, CaptureFeedsFollowTheRecordingStreams) {
    OutputCapture capture;
    makeMidiChannel(impl, 0);
    // Cable 5 records at 44100 Hz, cable 6 is mapped without a recording stream, cable 7 is
    // not mapped by the driver at all.
    recordAt44100(5);
    // Only the cable's own rate is 44100 here. With no recording stream active that rate isn't
    // used, and the feed is made for the 48000 of the graph.
    devices.cable(6).header.sampleRate = 44100;
    // Leftovers of an earlier stream, with anchor 77 and debt 5. A new feed must not be steered by
    // them, so the checks below expect them reset.
    impl.captureWriterState[5] = CaptureWriterState{77, 5, 1};
    impl.captureLastGeneration[5] = 9;
    impl.captureFeedAdjust[5] = 0.001f;
    ASSERT_EQ(build(), Outcome::Committed);

    // The most frames a 4096-frame period can give at 44100, plus a margin of 64: 180633600 /
    // 48000 is 3763 in whole frames, so 3827. In stereo the feed buffer holds 7654 samples.
    const std::size_t frames44 = 44100u * 4096u / 48000u + 64u;
    EXPECT_EQ(impl.captureFeedRate[5], 44100u);
    ASSERT_NE(impl.captureFeed[5], nullptr);
    EXPECT_EQ(impl.captureFeed[5]->outRate(), 44100u);
    EXPECT_EQ(impl.captureFeedBuffer[5].size(), frames44 * 2u);
    // One scratch serves every recording side, this one's block too.
    EXPECT_GE(impl.captureScratch.size(), frames44 * 64u);
    // An anchor of -1 means that none is set yet; 0 would be an ordinary position.
    EXPECT_EQ(impl.captureWriterState[5].anchor, -1);
    EXPECT_EQ(impl.captureWriterState[5].debt, 0);
    EXPECT_EQ(impl.captureLastGeneration[5], 0u);
    EXPECT_EQ(impl.captureFeedAdjust[5], 0.0f);

    EXPECT_EQ(impl.captureFeedRate[6], 48000u) << "no recording stream yet: the graph rate";
    ASSERT_NE(impl.captureFeed[6], nullptr);
    // At the graph rate the same rule gives 4096 + 64 = 4160 frames, or 8320 samples in stereo.
    EXPECT_EQ(impl.captureFeedBuffer[6].size(), (4096u + 64u) * 2u);

    // An unmapped cable has neither feed nor buffer, and its rate of 0 marks that.
    EXPECT_EQ(impl.captureFeedRate[7], 0u);
    EXPECT_EQ(impl.captureFeed[7], nullptr);
    EXPECT_TRUE(impl.captureFeedBuffer[7].empty());

    EXPECT_EQ(OutputCapture::count(capture.out(), "[Engine] Capture feed cable 5: converting 48000 -> 44100 Hz\n"), 1u);
    // Cable 6 has a feed but runs at 48000 on both sides, so there is no conversion to announce.
    EXPECT_EQ(capture.out().find("Capture feed cable 6"), std::string::npos);
}

// Between two builds the recording side changes (or not); a feed is kept only when its
// rate and channel count stay, and a kept one starts over as a new one would.
struct FeedRebuildCase {
    // The first build is the same in each case, 44100 Hz and two channels; the fields give the
    // second one. The name becomes part of the test's name.
    const char* name;
    std::uint32_t secondRate;
    std::uint32_t secondChannels;  // 2: the output stays off
    bool kept;
};

class GraphBuildFeedRebuildTest : public GraphBuildTest, public ::testing::WithParamInterface<FeedRebuildCase> {};

TEST_P(GraphBuildFeedRebuildTest, FeedIsKeptOnlyWhenItsFormatStays) {
    const FeedRebuildCase& c = GetParam();
    OutputCapture capture;
    makeAppCable(impl, 0, 48000);
    FakeCable& recording = recordAt44100(5);
    ASSERT_EQ(build(), Outcome::Committed);
    SrcNode* first = impl.captureFeed[5].get();
    ASSERT_NE(first, nullptr);
    // Leave converted frames queued in the feed.
    std::vector<float> in(480 * 2, 0.25f);
    std::vector<float> out(impl.captureFeedBuffer[5].size());
    const AudioBlock input{in.data(), 480, 2, 48000};
    AudioBlock block{out.data(), 100, 2, 44100};
    for (int p = 0; p < 4; ++p) {
        // Set again before each pass because the field carries the request in and the delivered
        // count out.
        block.frames = 100;
        first->process(block, &input, 1);
    }
    ASSERT_GT(first->fifoFill(), 0u);

    recording.header.captureRateOverride = c.secondRate;
    if (c.secondChannels != 2) {
        // The recording side's own channel override stays at 2. The feed's channel count follows
        // the graph, which an active output of four channels widens.
        impl.outputActive.store(true);
        impl.outputChannels.store(c.secondChannels);
    }
    ASSERT_EQ(build(), Outcome::Committed);

    SrcNode* second = impl.captureFeed[5].get();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second == first, c.kept);
    EXPECT_EQ(second->outRate(), c.secondRate);
    EXPECT_EQ(second->channels(), c.secondChannels);
    // Holds for a kept feed as well: no writer state marks this recording as live, so the build
    // empties the feed it keeps.
    EXPECT_EQ(second->fifoFill(), 0u);
    EXPECT_EQ(second->carryFrames(), 0u);
    // For 32000 Hz this gives 2730 + 64 = 2794 frames, 5588 samples in stereo; for 44100 Hz and
    // four channels 3827 * 4 = 15308.
    const std::size_t frames = c.secondRate * 4096u / 48000u + 64u;
    EXPECT_EQ(impl.captureFeedRate[5], c.secondRate);
    EXPECT_EQ(impl.captureFeedBuffer[5].size(), frames * c.secondChannels);
    EXPECT_GE(impl.captureScratch.size(), frames * 64u);
    // Both builds say what the feed converts, kept or new.
    const std::string line = "[SrcNode] Initialized: 48000 \u2192 " + std::to_string(c.secondRate) + " Hz, " +
                             std::to_string(c.secondChannels) + " ch\n";
    EXPECT_GE(OutputCapture::count(capture.out(), line), c.kept ? 2u : 1u);
    // This line names only the rates, so at 44100 both builds write the same text even when the
    // channel count changed. At 32000 each build has a line of its own.
    EXPECT_EQ(OutputCapture::count(capture.out(), "[Engine] Capture feed cable 5: converting 48000 -> " +
                                                      std::to_string(c.secondRate) + " Hz\n"),
              c.secondRate == 44100 ? 2u : 1u);
}

// A feed that already writes a live recording stream carries it on across a rebuild: what
// it holds and how the writer steers it stay, so the recording goes on without a cut.
// Another rate, or a new stream, starts it over.
TEST_F(GraphBuildTest, FeedOfALiveRecordingCarriesOnAcrossARebuild) {
    OutputCapture capture;
    makeAppCable(impl, 0, 48000);
    FakeCable& recording = recordAt44100(5);
    // The generation numbers the recording streams. The build compares it with the last one the
    // writer saw to tell a continuing stream from a new one.
    recording.header.captureGeneration = 3;
    ASSERT_EQ(build(), Outcome::Committed);
    SrcNode* feed = impl.captureFeed[5].get();
    ASSERT_NE(feed, nullptr);
    std::vector<float> in(480 * 2, 0.25f);
    std::vector<float> out(impl.captureFeedBuffer[5].size());
    const AudioBlock input{in.data(), 480, 2, 48000};
    AudioBlock block{out.data(), 100, 2, 44100};
    for (int p = 0; p < 4; ++p) {
        block.frames = 100;
        feed->process(block, &input, 1);
    }
    // Remembered before the rebuild, because the feed must come out with exactly this fill, not
    // merely with something in it.
    const std::uint32_t queued = feed->fifoFill();
    ASSERT_GT(queued, 0u);
    // What the writer keeps of the stream it writes.
    impl.captureLastGeneration[5] = 3;
    impl.captureWriterState[5] = CaptureWriterState{77, 5, 1};
    impl.captureFeedAdjust[5] = 0.001f;
    impl.captureLevelTracking[5] = true;
    impl.captureLevelEma[5] = 300.0;

    // Cable 1 gives the build a real change to the graph, while the format and the generation of
    // cable 5 stay as they were.
    makeAppCable(impl, 1, 48000);  // a change elsewhere
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.captureFeed[5].get(), feed);
    EXPECT_EQ(feed->fifoFill(), queued);
    EXPECT_EQ(impl.captureLastGeneration[5], 3u);
    EXPECT_EQ(impl.captureWriterState[5].anchor, 77);
    EXPECT_EQ(impl.captureWriterState[5].debt, 5);
    EXPECT_EQ(impl.captureFeedAdjust[5], 0.001f);
    EXPECT_TRUE(impl.captureLevelTracking[5]);
    EXPECT_EQ(impl.captureLevelEma[5], 300.0);

    // The format is still the same, so only the generation, now 4 against the writer's 3, tells
    // the build to start over. Frames queued for the old stream must not reach the new one.
    recording.header.captureGeneration = 4;  // the recording application started a new stream
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.captureFeed[5]->fifoFill(), 0u);
    EXPECT_EQ(impl.captureLastGeneration[5], 0u);
    EXPECT_EQ(impl.captureWriterState[5].anchor, -1);
    EXPECT_FALSE(impl.captureLevelTracking[5]);
}

INSTANTIATE_TEST_SUITE_P(GraphBuild, GraphBuildFeedRebuildTest,
                         ::testing::Values(FeedRebuildCase{"SameFormat", 44100, 2, true},
                                           FeedRebuildCase{"OtherRate", 32000, 2, false},
                                           FeedRebuildCase{"OtherChannels", 44100, 4, false}),
                         [](const ::testing::TestParamInfo<FeedRebuildCase>& param) {
                             // GoogleTest allows only letters, digits and underscores in this name
                             // and needs it to be unique within the suite.
                             return std::string(param.param.name);
                         });

// A spare feed made ready before the park takes over a feed of an unchanged format: the
// swapped-in feed starts as a restarted one would, says so in the same lines, and is used
// only for the build it was made ready for.
TEST_F(GraphBuildTest, FeedReadiedBeforeTheParkIsSwappedInOnlyForThatBuild) {
    makeAppCable(impl, 0, 48000);
    FakeCable& recording = recordAt44100(5);
    {
        // Takes in the lines of the first build and ends with the scope, so the counts further
        // down see only the build under test.
        OutputCapture quiet;
        ASSERT_EQ(build(), Outcome::Committed);
    }
    std::vector<float> in(480 * 2, 0.25f);
    std::vector<float> out(impl.captureFeedBuffer[5].size());
    const AudioBlock input{in.data(), 480, 2, 48000};
    // Leaves converted frames in a feed. That is needed before a spare can be made ready at all,
    // since a feed that has converted nothing gets none.
    auto play = [&](SrcNode* feed) {
        for (int p = 0; p < 4; ++p) {
            AudioBlock block{out.data(), 100, 2, 44100};
            feed->process(block, &input, 1);
        }
        ASSERT_GT(feed->fifoFill(), 0u);
    };
    auto ready = [&] {
        // Making spares ready needs the engine mutex, as a build does. It is released again before
        // the build, so the two steps stay separate.
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        impl.readySpareCaptureFeeds();
    };

    SrcNode* first = impl.captureFeed[5].get();
    ASSERT_NE(first, nullptr);
    play(first);
    {
        OutputCapture capture;
        ready();
        // The spare is initialised here, but its message is held back until the build swaps it in;
        // otherwise the log would announce a feed that may never be used.
        EXPECT_EQ(capture.out(), "") << "the lines belong to the build, inside the park";
    }
    {
        OutputCapture capture;
        ASSERT_EQ(build(), Outcome::Committed);
        EXPECT_EQ(OutputCapture::count(capture.out(), "[SrcNode] Initialized: 48000 \u2192 44100 Hz, 2 ch\n"), 1u);
        EXPECT_EQ(OutputCapture::count(capture.out(), "[Engine] Capture feed cable 5: converting 48000 -> 44100 Hz\n"),
                  1u);
        const std::size_t feedLine = capture.out().find("[Engine] Capture feed cable 5");
        // The order is the converter's line, then the feed's, then the graph's, so a reader of the
        // log can't tell a swap from a restart.
        EXPECT_LT(capture.out().find("[SrcNode] Initialized"), feedLine);
        EXPECT_LT(feedLine, capture.out().find("[Engine] Graph built:")) << "as a restart writes them";
    }
    SrcNode* second = impl.captureFeed[5].get();
    ASSERT_NE(second, nullptr);
    // The played feed still exists at this point, in the spare's place, so two different addresses
    // really mean two feeds.
    EXPECT_NE(second, first) << "the spare took over";
    {
        // As a mutation does once the render thread runs again.
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        // Frees the played feed that the swap put aside. The pointer in first dangles from here on
        // and isn't followed again until it is given a new feed.
        impl.dropSpareGraphNodes();
    }
    EXPECT_EQ(impl.captureFeedSpare[5].get(), nullptr) << "a spare serves one park: the played feed is let go";
    EXPECT_EQ(second->outRate(), 44100u);
    EXPECT_EQ(second->channels(), 2u);
    // The frames that play queued belong to the feed that was swapped out; the one now in use
    // starts with nothing queued or carried over.
    EXPECT_EQ(second->fifoFill(), 0u);
    EXPECT_EQ(second->carryFrames(), 0u);

    // Made ready again, a new spare comes in clean.
    OutputCapture quiet;
    play(second);
    // The playing feed is no longer fresh after play, so this makes a new spare; the check that
    // follows makes sure the next build has one to swap in.
    ready();
    ASSERT_NE(impl.captureFeedSpare[5].get(), nullptr);
    ASSERT_EQ(build(), Outcome::Committed);
    SrcNode* third = impl.captureFeed[5].get();
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, second);
    EXPECT_EQ(third->fifoFill(), 0u);
    EXPECT_EQ(third->carryFrames(), 0u);
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        // Leaves no spare for the next part of the test, which needs a build without one.
        impl.dropSpareGraphNodes();
    }
    EXPECT_EQ(impl.captureFeedSpare[5].get(), nullptr);

    // A build nobody made ready for restarts the playing feed in place.
    first = third;
    // The feed must hold frames again, or the empty fill after the build would prove nothing about
    // a restart.
    play(first);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.captureFeed[5].get(), first);
    EXPECT_EQ(first->fifoFill(), 0u);

    // A format that changes after the spare was made ready gets a feed of its own.
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        impl.readySpareCaptureFeeds();
    }
    // The spare just made is for 44100, so it no longer fits. The build must compare formats when
    // it swaps, not rely on a spare being there.
    recording.header.captureRateOverride = 32000;
    ASSERT_EQ(build(), Outcome::Committed);
    ASSERT_NE(impl.captureFeed[5], nullptr);
    EXPECT_EQ(impl.captureFeed[5]->outRate(), 32000u);
    EXPECT_EQ(impl.captureFeedRate[5], 32000u);
    // 2730 + 64 = 2794 frames in stereo, 5588 samples: the buffer follows the new rate along with
    // the feed.
    EXPECT_EQ(impl.captureFeedBuffer[5].size(), (32000u * 4096u / 48000u + 64u) * 2u);
}

// A recording side's feed that has converted nothing since the build that made it (nobody
// recorded since) is where a restart would put it: no spare is made for it before the park,
// and the next build keeps it as it is, with the lines a restart writes.
TEST_F(GraphBuildTest, AFeedThatConvertedNothingGetsNoSpareAndIsKeptByTheNextBuild) {
    makeAppCable(impl, 0, 48000);
    recordAt44100(5);
    {
        OutputCapture quiet;
        ASSERT_EQ(build(), Outcome::Committed);
    }
    SrcNode* feed = impl.captureFeed[5].get();
    ASSERT_NE(feed, nullptr);
    // Makes sure there is real converter state, so that being fresh means unused and not merely
    // absent.
    ASSERT_TRUE(feed->hasConverter());
    EXPECT_TRUE(feed->isFresh());
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        impl.readySpareCaptureFeeds();
    }
    // A swap would gain nothing here: the feed already is in the state a spare would bring.
    EXPECT_EQ(impl.captureFeedSpare[5].get(), nullptr);
    {
        OutputCapture capture;
        ASSERT_EQ(build(), Outcome::Committed);
        EXPECT_EQ(OutputCapture::count(capture.out(), "[SrcNode] Initialized: 48000 \u2192 44100 Hz, 2 ch\n"), 1u);
    }
    EXPECT_EQ(impl.captureFeed[5].get(), feed);
    // Still fresh after the second build, so keeping the feed doesn't itself count as use, and the
    // next build can keep it in the same way.
    EXPECT_TRUE(feed->isFresh());
    EXPECT_EQ(feed->fifoFill(), 0u);
}

TEST_F(GraphBuildTest, BusBuffersAreKeptUntilTheirSizeChanges) {
    makeAppCable(impl, 0, 48000);
    ASSERT_EQ(build(), Outcome::Committed);
    // The address is the evidence: a buffer allocated anew would normally lie elsewhere, while one
    // left alone keeps its data pointer.
    const float* before = impl.busMixBuffer[0].data();
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.busMixBuffer[0].data(), before);
    impl.outputActive.store(true);
    impl.outputChannels.store(4);
    ASSERT_EQ(build(), Outcome::Committed);
    for (const auto& buffer : impl.busMixBuffer) {
        // Going from two to four channels changes the size from 8192 to 16384 samples. The resized
        // buffers must also start silent, hence the count of zeros below.
        ASSERT_EQ(buffer.size(), 4096u * 4u);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.0f), static_cast<std::ptrdiff_t>(buffer.size()));
    }
}

TEST_F(GraphBuildTest, LoudnessMetersFollowTheGraphFormat) {
    makeAppCable(impl, 0, 48000);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.loudnessRate, 48000u);
    EXPECT_EQ(impl.loudnessChannels, 2u);
    EXPECT_EQ(impl.masterLoudness.inputChannels(), 2u);
    // Switching on a six-channel output widens the graph from 2 to 6 channels, and the meters have
    // to be set up again to take the wider frames.
    impl.outputActive.store(true);
    impl.outputChannels.store(6);
    ASSERT_EQ(build(), Outcome::Committed);
    EXPECT_EQ(impl.loudnessChannels, 6u);
    for (const LoudnessMeter& meter : impl.busLoudness) EXPECT_EQ(meter.inputChannels(), 6u);
}

TEST_F(GraphBuildTest, PublicationAdvancesTheStateWordWithItsOutcome) {
    OutputCapture capture;
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        // Calls the publishing step instead of the plain build, with the mutex held by the caller.
        // There is no cable yet, so the first publication is a failed one.
        EXPECT_FALSE(impl.buildAndPublishGraph());
    }
    // The two low bits hold the outcome, 2 for failed and 1 for ready, and the bits above count
    // publications in steps of 4. The first one, failed, gives 4 + 2 = 6.
    EXPECT_EQ(impl.graphStateWord.load(), 4u | 2u);
    EXPECT_EQ(impl.graphBuildFailureCount.load(), 1u);
    EXPECT_NE(impl.lastGraphBuildFailureTick.load(), 0u);
    makeAppCable(impl, 0, 48000);
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        EXPECT_TRUE(impl.buildAndPublishGraph());
    }
    // The second publication, a success, gives 8 + 1 = 9. The counter moves on after a failure
    // too, so a reader can tell that something new was published even if the outcome is the same.
    EXPECT_EQ(impl.graphStateWord.load(), 8u | 1u);
    // The failure count is a running total: a later success clears the failed flag but leaves the
    // count at 1.
    EXPECT_EQ(impl.graphBuildFailureCount.load(), 1u);
    EXPECT_FALSE(impl.graphBuildFailed.load());
    EXPECT_FALSE(impl.graphResidency.requested.empty()) << "the new graph's buffers are asked to stay resident";
    EXPECT_EQ(OutputCapture::count(capture.out(), "[Residency] graph buffers: "), 1u) << "logged once per engine";
}

}  // namespace
}  // namespace kova::test
