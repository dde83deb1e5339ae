// The hosted objects' render paths take no lock and allocate nothing: processing, the
// parameter announcement and the fault path, around a plug-in that itself does neither.
#include "engine/hosting/vst3/tests/vst3_test_support.h"
#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

class HostedVst3RealtimeTest : public test::HostedVst3Test {};

TEST_F(HostedVst3RealtimeTest, TheEffectsRenderPathNeitherLocksNorAllocates) {
    auto effect = makeEffect(test::plainFakeParams(512));
    test::RequestCounter counter;
    effect->setRequestNotifier(&counter, &test::RequestCounter::notify);
    ASSERT_TRUE(effect->prepare(480, 2, 48000));
    std::vector<float> in(960, 0.1f), out(960);
    AudioBlock input{in.data(), 480, 2, 48000};
    AudioBlock output{out.data(), 480, 2, 48000};
    effect->process(output, &input, 1);
    effect->parameter(511)->setClamped(0.5f);  // the announcement scans all 512
    test::RealtimeProbe probe;
    for (int block = 0; block < 50; ++block) effect->process(output, &input, 1);
    AudioBlock shorter{out.data(), 100, 2, 48000};
    AudioBlock shortIn{in.data(), 100, 2, 48000};
    effect->process(shorter, &shortIn, 1);
    record.faultIn(test::FakeCall::Process);
    effect->process(output, &input, 1);  // the fault path
    effect->process(output, &input, 1);  // and pass-through after it
    const test::RealtimeCounts counts = probe.stop();
    EXPECT_TRUE(effect->isFailed());
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
}

TEST_F(HostedVst3RealtimeTest, TheInstrumentsRenderPathNeitherLocksNorAllocates) {
    auto instrument = makeInstrument();
    instrument->prepare(48000, 2, 480);
    std::vector<float> out(960);
    std::vector<BlockMidiEvent> events(64);
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].sampleOffset = static_cast<std::uint32_t>(i * 7);
        events[i].event.status = 0x90;
        events[i].event.data1 = 60;
        events[i].event.data2 = 90;
    }
    instrument->render(out.data(), 480, events.data(), 64);
    test::RealtimeProbe probe;
    for (int block = 0; block < 50; ++block) instrument->render(out.data(), 480, events.data(), 64);
    record.faultIn(test::FakeCall::Process);
    instrument->render(out.data(), 480, events.data(), 64);
    const test::RealtimeCounts counts = probe.stop();
    EXPECT_TRUE(instrument->isFailed());
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
}

}  // namespace
}  // namespace kova
