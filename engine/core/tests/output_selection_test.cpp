// Moving the monitor output with rollback, and the bus outputs, on stand-in devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/core/workers/coordinator.h"
#include "engine/core/tests/output_test_support.h"
#include "engine/process/manifest/preferred_output.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// Makes activation fail on one device and leaves the others usable, so a test can break the target
// of a move while the way back stays open. A failed ASSERT here ends only this helper, not the
// test that called it.
void failOpening(const char16_t* id) {
    as::Fault fault;
    fault.call = as::Call::ActivateAudioClient;
    fault.deviceId = id;
    ASSERT_TRUE(as::injectFault(fault));
}

class OutputSelectionTest : public OutputFixture {
protected:
    unsigned activations(const char16_t* id) { return as::deviceCounters(id).activations; }
    // Any load state other than Loaded reads as an empty id, so a comparison with a real id also
    // fails when the file is missing or unreadable.
    std::u16string savedChoice() {
        const PreferredOutputLoad load = loadPreferredOutput();
        return load.state == PreferredOutputState::Loaded ? load.output.deviceId : u"";
    }
};

// startWith is not called, so both setters meet an engine that is not running. The monitor switch
// reports this through its outcome, the bus setter through its error text.
TEST_F(OutputSelectionTest, NotRunningChangesNothing) {
    Outcome outcome = Outcome::Committed;
    EXPECT_FALSE(engine->selectOutputDevice(kHeadsetId, &outcome));
    EXPECT_EQ(outcome, Outcome::NotCommitted);
    std::string error;
    EXPECT_FALSE(engine->setBusOutputDevice("bus-1", kHeadsetId, &error));
    EXPECT_EQ(error, "engine not running");
}

// startWith declares the headset at 44100 Hz and the speakers at 48000 Hz, so the new sample rate
// shows that the stream itself moved and not just the recorded ids.
TEST_F(OutputSelectionTest, SwitchMovesTheOutputAndSavesTheChoice) {
    startWith(kSpeakersId);
    // Begins after startWith, so the lines found below can come only from the switch.
    OutputCapture log;
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->selectOutputDevice(kHeadsetId, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.output->deviceId(), kHeadsetId);
    EXPECT_TRUE(impl.outputActive.load());
    EXPECT_EQ(impl.outputSampleRate.load(), 44100u);
    EXPECT_EQ(impl.selectedOutputDeviceId, kHeadsetId);
    EXPECT_EQ(impl.publishedOutputDeviceId, kHeadsetId);
    EXPECT_EQ(savedChoice(), kHeadsetId);
    EXPECT_TRUE(impl.graphReady.load());
    EXPECT_NE(log.out().find("[Engine] WASAPI output: Headset (Test Audio) @ 44100Hz 2ch\n"), std::string::npos);
    EXPECT_NE(log.out().find("[Engine] Device switch complete: graph=ready\n"), std::string::npos);
}

// Choosing the current device is not a shortcut for the monitor: the stream is opened anew and the
// choice is saved, which startWith had not done. A bus output treats the same request as nothing
// to do.
TEST_F(OutputSelectionTest, TheDeviceAlreadyPlayingIsClosedAndReopened) {
    startWith(kSpeakersId);
    const unsigned before = activations(kSpeakersId);
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->selectOutputDevice(kSpeakersId, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_GT(activations(kSpeakersId), before);
    EXPECT_EQ(savedChoice(), kSpeakersId);
}

// The return value and the outcome answer different questions: false means that the requested
// device is not the one playing, Committed that the engine is in a consistent state again. As the
// old stream is back, no recovery is requested.
TEST_F(OutputSelectionTest, FailedSwitchBackOnTheSameDeviceIsCommittedButFalse) {
    startWith(kSpeakersId);
    failOpening(kHeadsetId);
    OutputCapture log;
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_FALSE(engine->selectOutputDevice(kHeadsetId, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.output->deviceId(), kSpeakersId);
    EXPECT_TRUE(impl.outputActive.load());
    // startWith opened the speakers without recording a selection, so the rollback has to bring
    // back an empty one.
    EXPECT_TRUE(impl.selectedOutputDeviceId.empty());
    EXPECT_FALSE(impl.deviceRecoveryRequested.load());
    EXPECT_NE(log.out().find("[Engine] Device open failed — rolling back to previous output\n"), std::string::npos);
    EXPECT_NE(log.out().find(" (rolled back)\n"), std::string::npos);
    EXPECT_NE(log.out().find("[Engine] Device switch FAILED (previous output restored where possible): graph=ready"),
              std::string::npos);
}

// The save is part of the switch: a device that opened but could not be remembered is given up
// again, and the speakers return as after a failed open.
TEST_F(OutputSelectionTest, UnsavablePreferenceRollsBackAlthoughTheNewDeviceOpened) {
    startWith(kSpeakersId);
    std::filesystem::create_directories(preferenceFile());  // a folder where the file goes
    OutputCapture log;
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_FALSE(engine->selectOutputDevice(kHeadsetId, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.output->deviceId(), kSpeakersId);
    EXPECT_TRUE(impl.selectedOutputDeviceId.empty());
    EXPECT_NE(log.out().find("[Engine] Device preference save failed — rolling back output\n"), std::string::npos);
}

// With no earlier stream to return to, the default device is a fallback only when the user's wish
// is known to be empty. A recorded choice or an unreadable preference leaves the output closed and
// asks for recovery, so that sound does not move to a device nobody chose.
TEST_F(OutputSelectionTest, FailedSwitchWithoutPreviousStreamFallsToTheDefaultOnlyWithoutAChoice) {
    struct Row {
        const char* name;
        std::u16string chosen;
        bool preferenceMissing;
        bool expectDefault;
        Outcome outcome;  // the effective output moved (none to the default) or stayed none
    } rows[] = {
        {"nothing chosen", u"", false, true, Outcome::CommittedGraphFailed},
        {"a choice on record", kHeadsetId, false, false, Outcome::Committed},
        {"unreadable preference", u"", true, false, Outcome::Committed},
    };
    startWith(nullptr);
    ASSERT_TRUE(addRenderDevice(kMonitorId, u"Monitor"));
    failOpening(kMonitorId);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets its own starting point, because the first one ends with the speakers open.
        // The audio thread is running, so the stream is closed under the engine lock.
        engine->runUnderEngineLock([&] {
            impl.closeMonitorStream();
            impl.selectedOutputDeviceId = row.chosen;
        });
        impl.preferredOutputMissing.store(row.preferenceMissing);
        impl.deviceRecoveryRequested.store(false);
        Outcome outcome = Outcome::NotCommitted;
        EXPECT_FALSE(engine->selectOutputDevice(kMonitorId, &outcome));
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(impl.outputActive.load(), row.expectDefault);
        if (row.expectDefault) {
            EXPECT_EQ(impl.output->deviceId(), kSpeakersId);
        }
        // Fallback and recovery exclude each other: the request is raised exactly in the rows
        // where no default was opened.
        EXPECT_EQ(impl.deviceRecoveryRequested.load(), !row.expectDefault);
        EXPECT_EQ(impl.selectedOutputDeviceId, row.chosen) << "a rollback changes no selection";
    }
}

// The output logs its own stop; a caller that logged it again doubled the line in the log.
TEST_F(OutputSelectionTest, EveryStoppedStreamLogsRenderStoppedOnce) {
    startWith(kSpeakersId);
    ASSERT_TRUE(addRenderDevice(kMonitorId, u"Monitor"));
    // Gives a stream that is really running, since the staging row is to count the stop lines of
    // started streams. Start is not tried when the open fails.
    auto stagedRunning = [](const char16_t* id) {
        auto output = std::make_unique<WasapiOutput>();
        EXPECT_TRUE(output->open(id) && output->start());
        return output;
    };
    struct Row {
        const char* name;
        std::function<void()> step;
        // The number of running streams that the step ends. Binding a free bus ends none, while
        // moving it ends the stream it replaces.
        std::size_t stops;
    } rows[] = {
        {"bus bound", [&] { EXPECT_TRUE(engine->setBusOutputDevice("bus-3", kHeadsetId)); }, 0},
        {"bus moved", [&] { EXPECT_TRUE(engine->setBusOutputDevice("bus-3", kMonitorId)); }, 1},
        {"bus unbound", [&] { EXPECT_TRUE(engine->setBusOutputDevice("bus-3", u"")); }, 1},
        {"monitor switched", [&] { EXPECT_TRUE(engine->selectOutputDevice(kHeadsetId)); }, 1},
        {"switch rolled back",
         [&] {
             // Injected only inside this step, because the earlier "bus moved" row needs the same
             // device to open. The rows depend on their order: the headset restored here was
             // selected by the row before.
             failOpening(kMonitorId);
             EXPECT_FALSE(engine->selectOutputDevice(kMonitorId));
             EXPECT_EQ(impl.output->deviceId(), kHeadsetId);
         },
         1},
        {"recovery staging disposed",
         [&] {
             // One stream sits among the outputs to dispose and one among the reopened ones.
             // Disposal must stop both, hence two lines.
             BusRecoveryStaging staging;
             staging.outputsToDispose[2] = stagedRunning(kSpeakersId);
             staging.reopened[7] = stagedRunning(kSpeakersId);
             disposeBusRecoveryStaging(staging);
         },
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so the count covers that row's step and none before it.
        OutputCapture log;
        row.step();
        EXPECT_EQ(OutputCapture::count(log.out(), "[WASAPI] Render stopped\n"), row.stops) << log.out();
    }
}

class BusOutputTest : public OutputFixture {};

// The number must be a bus index written in digits alone, with "bus-" in lower case before it.
// Signs, spaces, trailing letters and the index 10 are refused, and so is a text with eight digits
// even though its value would be 3.
TEST_F(BusOutputTest, BusTextsOutsideTheRuleAreRefused) {
    startWith(kSpeakersId);
    for (const char* text : {"bus-10", "bus-", "bus-1a", "bus-00000003", "bus--1", "bus- 1", "Bus-1"}) {
        std::string error;
        EXPECT_FALSE(engine->setBusOutputDevice(text, kHeadsetId, &error)) << text;
        EXPECT_EQ(error, "invalid busId") << text;
    }
    std::string error;
    // Leading zeros are accepted up to seven digits, and the text then means the same bus as
    // "bus-3".
    EXPECT_TRUE(engine->setBusOutputDevice("bus-0000003", kHeadsetId, &error)) << error;
    const std::vector<BusOutputInfo> list = engine->getBusOutputs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bus, 3u);
    EXPECT_EQ(list[0].deviceId, kHeadsetId);
}

// Takes one bus through its whole life: bound, bound again to the same device, moved to another,
// and released.
TEST_F(BusOutputTest, BindRebindAndUnbind) {
    startWith(kSpeakersId);
    OutputCapture log;
    ASSERT_TRUE(engine->setBusOutputDevice("bus-2", kHeadsetId));
    // The slot stays in place while its stream is replaced, so this reference sees the new stream
    // after each call.
    BusOutputBinding& bus = impl.busOutputs[2];
    EXPECT_TRUE(bus.active.load());
    EXPECT_EQ(bus.channels, 2u);
    // Room for 4096 frames of 2 channels, which is 8192 samples.
    EXPECT_GE(bus.scratch.size(), 2u * 4096u);
    ASSERT_TRUE(bus.output);
    EXPECT_TRUE(bus.output->running());

    // The same device, actively bound: nothing happens, not even a park.
    const std::uint64_t parks = audio.parksAcknowledged();
    EXPECT_TRUE(engine->setBusOutputDevice("bus-2", kHeadsetId));
    EXPECT_EQ(audio.parksAcknowledged(), parks);

    // Another device replaces the stream.
    ASSERT_TRUE(engine->setBusOutputDevice("bus-2", kSpeakersId));
    EXPECT_EQ(bus.output->deviceId(), kSpeakersId);
    EXPECT_EQ(engine->getBusOutputs().at(0).deviceId, kSpeakersId);

    // An empty device id means unbind. The stream, the sink and the active flag must go together,
    // and the bus must leave the list.
    EXPECT_TRUE(engine->setBusOutputDevice("bus-2", u""));
    EXPECT_FALSE(bus.output);
    EXPECT_FALSE(bus.sink);
    EXPECT_FALSE(bus.active.load());
    EXPECT_TRUE(engine->getBusOutputs().empty());
    EXPECT_NE(log.out().find("[Engine] Bus 2 output -> Headset (Test Audio) (2ch @ 44100Hz)\n"), std::string::npos);
    EXPECT_NE(log.out().find("[Engine] Bus 2 output unassigned\n"), std::string::npos);
}

// A slot can hold a device id without a stream. It still counts as a binding in the list, and
// clearing it needs no park because the audio thread has no stream there to let go of.
TEST_F(BusOutputTest, RememberedBindingIsListedAndUnbindsWithoutAPark) {
    startWith(kSpeakersId);
    engine->runUnderEngineLock([&] { impl.busOutputs[5].deviceId = kHeadsetId; });
    ASSERT_EQ(engine->getBusOutputs().size(), 1u);
    EXPECT_EQ(engine->getBusOutputs()[0].bus, 5u);
    const std::uint64_t parks = audio.parksAcknowledged();
    EXPECT_TRUE(engine->setBusOutputDevice("bus-5", u""));
    EXPECT_EQ(audio.parksAcknowledged(), parks);
    EXPECT_TRUE(impl.busOutputs[5].deviceId.empty());
}

// Covers two stages of failure: first a device that opens but whose 18 channels the sink refuses,
// then one that does not open at all. In both the new binding is prepared aside, so the old one
// keeps playing.
TEST_F(BusOutputTest, FailuresLeaveTheOldBindingInPlace) {
    startWith(kSpeakersId);
    ASSERT_TRUE(addRenderDevice(kMonitorId, u"Wide", 48000, 18));  // more channels than a bus sink takes
    ASSERT_TRUE(engine->setBusOutputDevice("bus-1", kHeadsetId));
    // Kept to compare addresses: the same object must still be there afterwards, not a stream
    // reopened on the same device.
    WasapiOutput* bound = impl.busOutputs[1].output.get();

    std::string error;
    EXPECT_FALSE(engine->setBusOutputDevice("bus-1", kMonitorId, &error));
    EXPECT_EQ(error, "failed to prepare output sink");
    EXPECT_EQ(impl.busOutputs[1].output.get(), bound);
    EXPECT_EQ(impl.busOutputs[1].deviceId, kHeadsetId);
    EXPECT_TRUE(impl.busOutputs[1].active.load());
    EXPECT_EQ(impl.busOutputs[1].channels, 2u);
    EXPECT_TRUE(impl.busOutputs[1].sink);

    failOpening(kSpeakersId);
    EXPECT_FALSE(engine->setBusOutputDevice("bus-1", kSpeakersId, &error));
    EXPECT_EQ(error, "failed to open output device");
    EXPECT_EQ(impl.busOutputs[1].output.get(), bound);
    EXPECT_TRUE(bound->running());
}

// The new stream is opened before the park is asked for, so a refused park has to close it again
// and leave the slot empty.
TEST_F(BusOutputTest, RefusedParkLeavesTheBindingAlone) {
    startWith(kSpeakersId);
    audio.exitNow();  // the render thread is gone: every park fails
    std::string error;
    EXPECT_FALSE(engine->setBusOutputDevice("bus-4", kHeadsetId, &error));
    EXPECT_EQ(error, "audio lifecycle park failed");
    EXPECT_FALSE(impl.busOutputs[4].output);
    EXPECT_TRUE(impl.busOutputs[4].deviceId.empty());
    EXPECT_EQ(as::deviceCounters(kHeadsetId).openStreams, 0u) << "the new stream was closed again";
    // The monitor switch needs the park too. Here it reports NotCommitted, unlike a device that
    // fails to open, because nothing had been changed yet.
    Outcome outcome = Outcome::Committed;
    EXPECT_FALSE(engine->selectOutputDevice(kHeadsetId, &outcome));
    EXPECT_EQ(outcome, Outcome::NotCommitted);
    EXPECT_EQ(impl.output->deviceId(), kSpeakersId);
}

}  // namespace
}  // namespace kova::test
