// The latency target: stored, applied by reopening the monitor stream, reported; and the
// manual monitor resync.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/tests/output_test_support.h"
#include "engine/process/manifest/latency_preference.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// Two probes serve the tests below: the path of the stored target, which one test blocks, and the
// speakers' activation count. The count rises when a stream is opened there, so an unchanged count
// shows that nothing was reopened.
class OutputLatencyTest : public OutputFixture {
protected:
    std::string latencyFile() const { return world.kovaDataDir() + "/audio_latency.txt"; }
    unsigned activations() { return as::deviceCounters(kSpeakersId).activations; }
};

// The rows run in order and lean on each other: 200 is the last target accepted, so both refused
// rows must still find 200 in the file. No stream exists here, so only the range check and the
// saving are exercised.
TEST_F(OutputLatencyTest, TargetRange) {
    struct Row {
        std::uint32_t ms;
        bool accepted;
    } rows[] = {{0, true}, {1, true}, {200, true}, {201, false}, {0xFFFFFFFFu, false}};
    for (const Row& row : rows) {
        std::string error;
        // Starts at the opposite of what a refused row expects, so a call that left the outcome
        // unwritten would be noticed.
        Outcome outcome = Outcome::Committed;
        EXPECT_EQ(engine->setAudioLatency(row.ms, false, &error, &outcome), row.accepted) << row.ms;
        if (!row.accepted) {
            EXPECT_EQ(error, "latency target must be 0 (device default) or 1-200 ms");
            EXPECT_EQ(outcome, Outcome::NotCommitted);
            EXPECT_EQ(loadLatencyPreference().targetMs, 200u) << "the file keeps the last accepted target";
        } else {
            EXPECT_EQ(loadLatencyPreference().targetMs, row.ms);
        }
    }
}

// With the monitor closed the call has nothing to reopen and only leaves the target on the output.
// The later open picks it up, and the report then gives 20 ms both as the target and as the
// requested latency.
TEST_F(OutputLatencyTest, WithoutAStreamTheTargetWaitsForTheNextOpen) {
    startWith(nullptr);
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->setAudioLatency(20, true, nullptr, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.output->latencyTargetMs(), 20u);
    // startWith has already started the audio thread, so this open is done under the engine lock,
    // unlike the open inside startWith, which comes before the thread runs.
    engine->runUnderEngineLock([&] { ASSERT_TRUE(impl.openMonitorStream(kSpeakersId)); });
    // WASAPI durations are in units of 100 ns, so 20 ms is 20 * 10000 = 200000.
    EXPECT_EQ(as::deviceCounters(kSpeakersId).lastStream.bufferDuration, 200000);
    const AudioLatencyReport report = engine->getAudioLatency();
    EXPECT_EQ(report.targetMs, 20u);
    EXPECT_TRUE(report.adaptive);
    EXPECT_EQ(report.requestedMs, 20u);
}

// The park count must grow along with the activations, because the stream may be swapped only
// while the audio thread is held away from it.
TEST_F(OutputLatencyTest, ANewTargetReopensTheStreamUnderAPark) {
    startWith(kSpeakersId);
    const unsigned before = activations();
    const std::uint64_t parks = audio.parksAcknowledged();
    OutputCapture log;
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->setAudioLatency(20, false, nullptr, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_GT(activations(), before);
    EXPECT_GT(audio.parksAcknowledged(), parks);
    EXPECT_TRUE(impl.outputActive.load());
    const AudioLatencyReport report = engine->getAudioLatency();
    EXPECT_EQ(report.targetMs, 20u);
    EXPECT_FALSE(report.adaptive);
    EXPECT_EQ(report.requestedMs, 20u);
    EXPECT_EQ(report.sampleRate, 48000u);
    EXPECT_EQ(report.bufferFrames, impl.output->bufferFrames());
    // The effective latency is the buffer length rounded up to whole milliseconds: at 48000 Hz,
    // 960 frames give 20 ms and 961 frames give 21 ms.
    EXPECT_EQ(report.effectiveMs, (report.bufferFrames * 1000u + 47999u) / 48000u);
    EXPECT_NE(log.out().find("[Engine] Output latency: requested 20 ms, negotiated "), std::string::npos);
}

// Asking again for the target already in force leaves the stream alone, but still wipes what the
// health logic had gathered under it: the raised steps, the history, the adaptive latency, the
// stress level and the detail text.
TEST_F(OutputLatencyTest, TheTargetInForceResetsTheAdviceWithoutReopening) {
    startWith(kSpeakersId);
    ASSERT_TRUE(engine->setAudioLatency(0, true));
    // Read after the first call, so that whatever that call opened does not count against the
    // repeated one.
    const unsigned before = activations();
    // Each value is seeded away from its resting state. Without that, the zeros and the "none"
    // texts checked below would hold even if nothing were reset.
    impl.audioHealthAdvice.raisedSteps = 2;
    impl.audioHealthAdvice.history = 7;
    impl.adaptiveMs = 32;
    impl.stress.store(2);
    Engine::Impl::setHealthDetail(&impl, "Plugin processing overran its budget (3.0 ms peak).", {"graph", 3.0, 0, 0});
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->setAudioLatency(0, true, nullptr, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(activations(), before);
    EXPECT_EQ(impl.audioHealthAdvice.raisedSteps, 0u);
    EXPECT_EQ(impl.audioHealthAdvice.history, 0u);
    const AudioLatencyReport report = engine->getAudioLatency();
    EXPECT_EQ(report.adaptiveMs, 0u);
    EXPECT_STREQ(report.stress, "none");
    EXPECT_EQ(report.detail, "");
    EXPECT_STREQ(report.detailKind, "none");
    EXPECT_EQ(report.detailMs, 0.0);
}

// The return value and the outcome do not tell that the device took the target. Here both report
// success while the stream is back at 0 ms, and only the output's own target and the log show the
// difference.
TEST_F(OutputLatencyTest, ARefusedTargetFallsBackToThePreviousOne) {
    startWith(kSpeakersId);  // at the device default, through the low-latency path
    as::Fault refuse;
    refuse.call = as::Call::Initialize;  // every buffer-duration request fails
    refuse.deviceId = kSpeakersId;
    ASSERT_TRUE(as::injectFault(refuse));
    OutputCapture log;
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->setAudioLatency(100, true, nullptr, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_TRUE(impl.outputActive.load());
    EXPECT_EQ(impl.output->latencyTargetMs(), 0u);
    EXPECT_EQ(engine->getAudioLatency().targetMs, 100u) << "the stored preference is reported";
    EXPECT_NE(log.out().find("[Engine] Latency reopen at 100 ms failed — restoring 0 ms\n"), std::string::npos);
    EXPECT_NE(log.out().find("[Engine] Output latency: requested 0 ms"), std::string::npos);
}

// A device that takes one shared stream at a time refuses the stream at the new target beside
// the running one: the park closes the running stream and opens the device at the target, and
// only when that fails too does the previous target come back.
TEST_F(OutputLatencyTest, ADeviceWithOneStreamAtATimeIsReopenedAtTheTarget) {
    // Used for a device declared in this test alone, since the fixture's two devices do not have
    // the limit of one stream.
    constexpr const char16_t* kSoloId = u"{0.0.0.00000000}.{solo}";
    struct Row {
        const char* name;
        bool targetRefused;
        std::uint32_t inForceMs;
        bool restores;
    } rows[] = {{"the target opens alone", false, 20, false}, {"the target fails alone too", true, 0, true}};
    as::DeviceDeclaration solo;
    solo.id = kSoloId;
    solo.deviceDesc = u"Solo";
    solo.interfaceName = u"Test Audio";
    solo.recordPlayed = false;
    solo.singleStream = true;
    ASSERT_TRUE(as::addDevice(solo));
    startWith(kSoloId);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both rows must start from a stream at 0 ms, and the first row leaves the stream at 20
        // ms, so the target is put back before each row.
        ASSERT_TRUE(engine->setAudioLatency(0, false));
        ASSERT_EQ(impl.output->latencyTargetMs(), 0u);
        // Checks the premise of the test: a second stream at 20 ms beside the running one must be
        // refused. If it opened, the rows below would pass without the device ever being closed
        // first.
        WasapiOutput second;
        second.setLatencyTargetMs(20);
        EXPECT_FALSE(second.open(kSoloId)) << "the stand-in takes a second stream beside the first";
        second.close();
        // Read after the probe above, so that its attempt cannot enter the difference checked
        // below.
        const unsigned initializations = as::deviceCounters(kSoloId).initializations;
        if (row.targetRefused) {
            as::Fault refuse;
            refuse.call = as::Call::Initialize;  // the buffer-duration request of a 20 ms target
            refuse.deviceId = kSoloId;
            ASSERT_TRUE(as::injectFault(refuse));
        }
        OutputCapture log;
        Outcome outcome = Outcome::NotCommitted;
        EXPECT_TRUE(engine->setAudioLatency(20, false, nullptr, &outcome));
        // Lifted straight after the call under test, so that no later open meets the refusal.
        as::clearFaults();
        EXPECT_EQ(outcome, Outcome::Committed);
        EXPECT_TRUE(impl.outputActive.load());
        EXPECT_EQ(impl.output->deviceId(), kSoloId);
        EXPECT_EQ(impl.output->latencyTargetMs(), row.inForceMs);
        EXPECT_EQ(as::deviceCounters(kSoloId).openStreams, 1u);
        // The count rises by one in both rows: for the 20 ms stream in the first, and for the
        // restored 0 ms stream in the second. Refused attempts do not add to it.
        EXPECT_EQ(as::deviceCounters(kSoloId).initializations, initializations + 1u) << "one stream made, the one kept";
        // Compares two truth values, so the message must be present when the old target is
        // restored and absent when the new one opens.
        EXPECT_EQ(log.out().find("[Engine] Latency reopen at 20 ms failed — restoring 0 ms\n") != std::string::npos,
                  row.restores);
        EXPECT_NE(log.out().find("[Engine] Output latency: requested " + std::to_string(row.inForceMs) + " ms"),
                  std::string::npos);
    }
}

// Activation fails whatever latency is asked for, so neither the new target nor the old one can
// open. The engine is left without an output, and the flag and the event together ask for
// recovery.
TEST_F(OutputLatencyTest, ADeviceThatOpensAtNeitherLatencyAsksForRecovery) {
    startWith(kSpeakersId);
    as::Fault gone;
    gone.call = as::Call::ActivateAudioClient;
    gone.deviceId = kSpeakersId;
    ASSERT_TRUE(as::injectFault(gone));
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->setAudioLatency(20, true, nullptr, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed) << "decided by the graph build alone";
    EXPECT_FALSE(impl.outputActive.load());
    EXPECT_TRUE(impl.deviceRecoveryRequested.load());
    // A timeout of 0 polls without blocking, so the event must already be signalled. It was
    // created as auto-reset, so a successful wait also consumes the signal.
    EXPECT_EQ(p::WaitForSingleObject(impl.rebuildEvent, 0), p::WAIT_OBJECT_0);
}

TEST_F(OutputLatencyTest, AnUnsavablePreferenceChangesNothing) {
    startWith(kSpeakersId);
    // A folder at the file's own path makes the save fail.
    std::filesystem::create_directories(latencyFile());
    // The preference is saved before the stream is touched, so a failed save must cost no
    // activation and leave the reported target at 0.
    const unsigned before = activations();
    std::string error;
    EXPECT_FALSE(engine->setAudioLatency(20, true, &error));
    EXPECT_EQ(error, "could not save the latency preference");
    EXPECT_EQ(activations(), before);
    EXPECT_EQ(engine->getAudioLatency().targetMs, 0u);
}

// The opposite order of failure: the save succeeds and the park then fails. The call returns true
// for the stored preference, while the outcome tells that the running stream was not changed.
TEST_F(OutputLatencyTest, ARefusedParkKeepsTheStoredPreference) {
    startWith(kSpeakersId);
    audio.exitNow();
    Outcome outcome = Outcome::Committed;
    EXPECT_TRUE(engine->setAudioLatency(20, true, nullptr, &outcome));
    EXPECT_EQ(outcome, Outcome::NotCommitted);
    EXPECT_EQ(engine->getAudioLatency().targetMs, 20u);
    EXPECT_EQ(impl.output->latencyTargetMs(), 0u) << "the stream keeps its old latency";
}

// The detail text has two forms: with a lag of 0 it names no amount, and with a lag of 70 it
// states the 70 ms. The kind is "manual" in both, and the excess equals the lag found before the
// resync.
TEST_F(OutputLatencyTest, ManualResyncRecordsTheBacklogItDropped) {
    startWith(kSpeakersId);
    struct Row {
        std::uint32_t lag;
        const char* text;
    } rows[] = {
        {0, "Resynced monitor audio to within one device buffer of baseline."},
        {70, "Monitor audio had fallen 70 ms behind; resynced it to within one device buffer of baseline."},
    };
    std::uint64_t events = 0;
    for (const Row& row : rows) {
        impl.monitorLagMs.store(row.lag);
        OutputCapture log;
        // A starting value that matches neither row, so the check below fails if the call does not
        // write the amount.
        std::uint32_t dropped = 99;
        EXPECT_TRUE(engine->resyncMonitor(&dropped));
        EXPECT_EQ(dropped, row.lag);
        EXPECT_EQ(impl.monitorLagMs.load(), 0u) << "the release clears the tracker";
        const AudioLatencyReport report = engine->getAudioLatency();
        EXPECT_EQ(report.resyncDetail, row.text);
        EXPECT_STREQ(report.resyncKind, "manual");
        EXPECT_EQ(report.resyncExcessMs, row.lag);
        // The count is cumulative: 1 after the first row and 2 after the second.
        EXPECT_EQ(report.resyncEvents, ++events);
        EXPECT_NE(log.out().find("[SHM] monitor resync (manual): dropped ~" + std::to_string(row.lag) + " ms"),
                  std::string::npos);
    }
    // Without the render thread the resync cannot be carried out. It returns false and must not be
    // counted, so the total stays at 2.
    audio.exitNow();
    EXPECT_FALSE(engine->resyncMonitor());
    EXPECT_EQ(engine->getAudioLatency().resyncEvents, events);
}

}  // namespace
}  // namespace kova::test
