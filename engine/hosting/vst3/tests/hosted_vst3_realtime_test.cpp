// The hosted objects' render paths take no lock and allocate nothing: processing, the
// parameter announcement and the fault path, around a plug-in that itself does neither.
#include "engine/hosting/vst3/tests/vst3_test_support.h"
#include "tests/support/realtime_probe.h"

#include <atomic>
#include <chrono>
#include <thread>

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

namespace kova {
namespace {

// A running render loop with engine writes, services and plug-in threads all at once, for
// the thread sanitizer's eye; in a plain build it checks that nothing is lost or torn.
TEST_F(HostedVst3RealtimeTest, RenderLoopEngineWritesServicesAndPluginThreadsTogether) {
    auto effect = makeEffect(test::plainFakeParams(16));
    test::RequestCounter counter;
    effect->setRequestNotifier(&counter, &test::RequestCounter::notify);
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    std::atomic<bool> stop{false};
    std::thread render([&] {
        platform::ULONG size = 65536;
        platform::SetThreadStackGuarantee(&size);
        while (!stop.load()) test::runBlock(*effect, 256, 0.1f);
    });
    std::thread pluginThread([&] {
        for (int i = 0; !stop.load(); ++i) {
            fake->param(i % 16).changeFromPlugin(static_cast<float>(i % 10) / 10.0f);
            if (i % 50 == 0) {
                fake->updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withProgramChanged(true));
            }
            std::this_thread::yield();
        }
    });
    std::thread coordinator([&] {
        while (!stop.load()) {
            effect->serviceNonRealtimeRequests(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 2000; ++i) {
        effect->parameter(static_cast<std::uint32_t>(i % 16))->setClamped(static_cast<float>(i % 7) / 7.0f);
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
    render.join();
    pluginThread.join();
    coordinator.join();
    // The engine's last write to parameter 15 is handed over at the next block and service.
    effect->parameter(15)->setClamped(0.55f);  // a value neither side wrote before
    test::runBlock(*effect, 256, 0.1f);
    effect->serviceNonRealtimeRequests(false);
    EXPECT_FLOAT_EQ(fake->param(15).getValue(), 0.55f);
    EXPECT_FALSE(effect->isFailed());
    EXPECT_GT(counter.calls.load(), 0);
}

}  // namespace
}  // namespace kova
