// Buses, sends, the monitor bus and the cable meters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "engine/core/tests/engine_test_support.h"
#include "tests/support/sim_midi.h"

namespace kova::test {
namespace {

// Sends and bus settings are stored as linear gains in cableSends and buses, and each accepted
// change recomputes mixMatrix, which holds one gain per cable and bus. The tests set the mix
// through the engine, then compare the stored records with the matrix cells derived from them.
// From the same state come the effective monitor bus and the gain of each cable into it, which the
// meters report. The stored records are guarded by mixMutex, while the derived values are read as
// atomics without it.
class MixMatrixTest : public EngineFixture {
protected:
    float cell(unsigned c, unsigned b) const { return impl.mixMatrix[c][b].load(); }
    // This takes mixMutex, which is not recursive, so it must not be called from a test that
    // already holds the lock.
    std::size_t sendCount(unsigned c) {
        std::lock_guard<std::mutex> lock(impl.mixMutex);
        return impl.cableSends[c].size();
    }
};

// The gain is 10^(dB/20), so -6 dB gives about 0.501. Everything from -120 dB down is silence,
// while -119 dB still gives a tiny gain. Values above 24 dB are held at 24, and input that is not
// finite, even plus infinity, gives 0.
TEST(MixGain, DecibelsBecomeLinearGains) {
    struct Case {
        float dB;
        float linear;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0.0f, 1.0f},
        {-6.0f, 0.50118723f},
        {-120.0f, 0.0f},
        {-119.0f, 1.1220185e-6f},
        {-500.0f, 0.0f},
        {24.0f, 15.848932f},
        {30.0f, 15.848932f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {inf, 0.0f},
        {-inf, 0.0f},
    };
    // The tolerance is relative to the expected gain, so the rows that expect 0 must match
    // exactly.
    for (const Case& c : cases) EXPECT_NEAR(gainDbToLinear(c.dB), c.linear, c.linear * 1e-5f) << c.dB;
    EXPECT_EQ(gainDbToLinear(30.0f), gainDbToLinear(24.0f));
}

TEST(MixBusIds, IndexFromId) {
    // index is the number read from the id, which may have up to seven digits; savable is the
    // stricter form for buses 0..9. "bus-07" passes both, while "bus-007" has index 7 but is not
    // savable.
    struct Case {
        const char* id;
        std::int32_t index;
        std::int32_t savable;
    };
    const Case cases[] = {
        {"bus-0", 0, 0},       {"bus-9", 9, 9},         {"bus-07", 7, 7},        {"bus-12", 12, -1},
        {"bus-1234567", 1234567, -1}, {"bus-12345678", -1, -1}, {"bus-", -1, -1}, {"bus-x", -1, -1},
        {"bus-1a", -1, -1},    {"Bus-1", -1, -1},       {"bus--1", -1, -1},      {"bus-007", 7, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(busIndexFromId(c.id), c.index) << c.id;
        EXPECT_EQ(savableBusIndex(c.id), c.savable) << c.id;
    }
    EXPECT_EQ(busIdForIndex(3), "bus-3");
}

TEST_F(MixMatrixTest, SecondSendToTheSameBusUpdatesTheFirst) {
    ASSERT_TRUE(engine->setSend(1, "bus-2", 0.0f, false, false));
    // The second call has to overwrite the gain and both mute flags in place. A second entry would
    // make the cable add into the bus twice.
    ASSERT_TRUE(engine->setSend(1, "bus-2", -6.0f, true, true));
    ASSERT_EQ(sendCount(1), 1u);
    EXPECT_FLOAT_EQ(impl.cableSends[1][0].gain, gainDbToLinear(-6.0f));
    EXPECT_TRUE(impl.cableSends[1][0].muted);
    EXPECT_TRUE(impl.cableSends[1][0].baseMuted);
    EXPECT_EQ(cell(1, 2), 0.0f) << "a muted send contributes nothing";
    EXPECT_TRUE(impl.busInUse[2].load()) << "the bus exists in the table";
}

// A gain of 24 dB is about 15.85 linear. The cap applies to each cable and bus by itself, so the
// second cable does not have to share it with the first.
TEST_F(MixMatrixTest, TwoCablesAtFullGainAreEachCapped) {
    ASSERT_TRUE(engine->setSend(0, "bus-4", 24.0f, false, false));
    ASSERT_TRUE(engine->setSend(5, "bus-4", 24.0f, false, false));
    EXPECT_EQ(cell(0, 4), kMaxCableBusGain);
    EXPECT_EQ(cell(5, 4), kMaxCableBusGain);
    // Another 6 dB would about double the gain, so the cap has to be applied to the product of
    // send gain and bus gain, not to the send alone.
    ASSERT_TRUE(engine->setBusGain("bus-4", 6.0f));
    EXPECT_EQ(cell(0, 4), kMaxCableBusGain) << "bus gain cannot push a cable past the cap";
}

TEST_F(MixMatrixTest, TwoSpellingsOfOneBusAreOneSend) {
    ASSERT_TRUE(engine->setSend(2, "bus-7", 0.0f, false, false));
    // The id is brought to its plain spelling before it is stored, so this call finds the first
    // send and replaces its 0 dB with -6 dB.
    ASSERT_TRUE(engine->setSend(2, "bus-07", -6.0f, false, false));
    ASSERT_EQ(sendCount(2), 1u) << "bus-07 names the send to bus-7";
    EXPECT_EQ(impl.cableSends[2][0].busId, "bus-7");
    EXPECT_FLOAT_EQ(cell(2, 7), gainDbToLinear(-6.0f));
    EXPECT_EQ(impl.buses.size(), 1u);
    EXPECT_EQ(impl.buses.count("bus-07"), 0u);
}

TEST_F(MixMatrixTest, SendsToBusesASessionCannotSaveAreRefused) {
    OutputCapture capture;
    // These ids cover a number above 9, missing or wrong digits, too many digits, wrong case and a
    // name that is no bus at all.
    for (const char* id : {"bus-12", "bus-10", "bus-", "bus-x", "bus-007", "Bus-1", "output"}) {
        EXPECT_FALSE(engine->setSend(3, id, 0.0f, false, false)) << id;
    }
    EXPECT_FALSE(engine->setSend(10, "bus-1", 0.0f, false, false)) << "cable 10 does not exist";
    EXPECT_EQ(sendCount(3), 0u);
    EXPECT_TRUE(impl.buses.empty());
    EXPECT_FALSE(impl.mixMatrixValid.load()) << "nothing was recomputed";
    // A refused send must not mark the session as changed, since there is nothing new to save.
    EXPECT_EQ(impl.sessionDirtyTick.load(), 0u);
    EXPECT_NE(capture.out().find("[Engine] Send of cable 3 refused: \"bus-12\" names no bus 0..9\n"),
              std::string::npos);
}

TEST_F(MixMatrixTest, BusWritersRefuseUnsavableIdsAndKeepOneSpelling) {
    EXPECT_FALSE(engine->setBusGain("bus-12", 0.0f));
    EXPECT_FALSE(engine->setBusMuted("bus-12", true));
    ASSERT_TRUE(engine->setBusGain("bus-03", -6.0f));
    // The gain was set as "bus-03" and the mute as "bus-3"; both must end up in the one record
    // kept under "bus-3".
    ASSERT_TRUE(engine->setBusMuted("bus-3", true));
    ASSERT_EQ(impl.buses.size(), 1u);
    const BusState& bus = impl.buses.at("bus-3");
    EXPECT_FLOAT_EQ(bus.gain, gainDbToLinear(-6.0f));
    EXPECT_TRUE(bus.gainSet);
    EXPECT_TRUE(bus.muted);
    ASSERT_TRUE(engine->setBusMuted("bus-5", false));
    // gainSet tells a gain that was chosen from the default of 1.0, which the value alone cannot
    // show.
    EXPECT_FALSE(impl.buses.at("bus-5").gainSet) << "a mute alone does not set a gain";
    EXPECT_EQ(impl.buses.at("bus-5").gain, 1.0f);
}

// Whatever ids arrive, what the mix stores is what a saved session accepts: bus ids of
// 0..9, one record per bus, one send per cable and bus, a monitor bus of -1..9.
TEST_F(MixMatrixTest, StoredMixAlwaysPassesSessionValidation) {
    const char* ids[] = {"bus-0", "bus-00", "bus-9", "bus-09", "bus-10", "bus-12", "bus-99", "bus-x", "bus-",
                         "bus-1234567"};
    unsigned n = 0;
    for (const char* id : ids) {
        // The results are ignored on purpose, because refusing an id is as good as storing it
        // correctly. Gain and mute vary with n, so the stored sends differ from one id to the
        // next.
        for (unsigned c = 0; c < kCables; c += 3) engine->setSend(c, id, static_cast<float>(n % 30), n % 2 == 0, false);
        engine->setBusGain(id, -3.0f);
        engine->setBusMuted(id, n % 3 == 0);
        engine->setMonitorBus(id);
        EXPECT_GE(impl.selectedMonitorBus, -1) << id;
        EXPECT_LE(impl.selectedMonitorBus, 9) << id;
        ++n;
    }
    std::set<std::int32_t> busIndexes;
    for (const auto& [id, bus] : impl.buses) {
        const std::int32_t index = savableBusIndex(id);
        ASSERT_GE(index, 0) << id;
        // The set holds bus numbers rather than ids, so "bus-0" and "bus-00" stored side by side
        // would fail here.
        EXPECT_TRUE(busIndexes.insert(index).second) << "duplicate bus record for " << id;
        // The limit of 16 lies just above 15.85, the linear value of the highest gain, 24 dB.
        EXPECT_TRUE(std::isfinite(bus.gain) && bus.gain >= 0.0f && bus.gain <= 16.0f);
    }
    for (unsigned c = 0; c < kCables; ++c) {
        std::set<std::string> seen;
        for (const CableSend& send : impl.cableSends[c]) {
            ASSERT_GE(savableBusIndex(send.busId), 0) << send.busId;
            EXPECT_TRUE(busIndexes.count(savableBusIndex(send.busId))) << "a send needs its bus record";
            EXPECT_TRUE(seen.insert(send.busId).second) << "duplicate send " << c << "|" << send.busId;
            EXPECT_TRUE(std::isfinite(send.gain) && send.gain >= 0.0f && send.gain <= 16.0f);
        }
    }
}

TEST_F(MixMatrixTest, MonitorBusOutsideTheTenBusesMeansNone) {
    struct Case {
        const char* id;
        std::int32_t selected;
    };
    const Case cases[] = {{"bus-3", 3}, {"bus-07", 7}, {"bus-12", -1}, {"bus-1234567", -1}, {"none", -1}, {"bus-0", 0}};
    for (const Case& c : cases) {
        // An id outside the ten buses resets the choice instead of keeping the old one: "bus-12"
        // follows "bus-07" and must give -1, not 7. The last row shows that bus 0 is a real choice
        // and distinct from none.
        engine->setMonitorBus(c.id);
        EXPECT_EQ(impl.selectedMonitorBus, c.selected) << c.id;
    }
}

TEST_F(MixMatrixTest, UnusedMonitorBusFallsBackToTheLowestBusInUse) {
    // Bus 7 is chosen before anything sends to it. The choice is kept, but the effective bus stays
    // -1 as long as no bus is in use.
    engine->setMonitorBus("bus-7");
    for (unsigned c = 0; c < kCables; ++c) EXPECT_EQ(impl.cableMonitorGain[c].load(), 0.0f) << "no bus in use";
    EXPECT_EQ(impl.effectiveMonitorBus.load(), -1);
    ASSERT_TRUE(engine->setSend(1, "bus-5", -6.0f, false, false));
    ASSERT_TRUE(engine->setSend(2, "bus-3", 0.0f, false, false));
    // Buses 5 and 3 are now in use, and the lower number wins although bus 5 came first. Cable 1
    // feeds only bus 5, so its monitor gain stays 0.
    EXPECT_EQ(impl.effectiveMonitorBus.load(), 3);
    EXPECT_EQ(impl.cableMonitorGain[2].load(), 1.0f);
    EXPECT_EQ(impl.cableMonitorGain[1].load(), 0.0f);
    // The first send to the chosen bus 7 brings it into effect without another setMonitorBus call,
    // and cable 2, which feeds only bus 3, drops out of the monitor.
    ASSERT_TRUE(engine->setSend(0, "bus-7", 0.0f, false, false));
    EXPECT_EQ(impl.effectiveMonitorBus.load(), 7);
    EXPECT_EQ(impl.cableMonitorGain[0].load(), 1.0f);
    EXPECT_EQ(impl.cableMonitorGain[2].load(), 0.0f);
}

TEST_F(MixMatrixTest, MutedBusMutesItsSendsButBaseMuteDoesNothing) {
    // The last two arguments are muted and baseMuted; here only baseMuted is set.
    ASSERT_TRUE(engine->setSend(4, "bus-1", 0.0f, false, true));
    EXPECT_EQ(cell(4, 1), 1.0f) << "baseMuted is what the session saves, not the live state";
    ASSERT_TRUE(engine->setBusMuted("bus-1", true));
    EXPECT_EQ(cell(4, 1), 0.0f);
    // A muted bus has zero cells but still counts as in use, so a zero gain must not be taken for
    // an unused bus.
    EXPECT_TRUE(impl.busInUse[1].load());
    ASSERT_TRUE(engine->setBusMuted("bus-1", false));
    ASSERT_TRUE(engine->setBusGain("bus-1", -6.0f));
    // The send is at 0 dB, which is a factor of 1, so the cell shows the bus gain alone.
    EXPECT_FLOAT_EQ(cell(4, 1), gainDbToLinear(-6.0f));
}

TEST_F(MixMatrixTest, ClearingSendsEmptiesTheRowAndMarksTheSession) {
    ASSERT_TRUE(engine->setSend(6, "bus-0", 0.0f, false, false));
    ASSERT_TRUE(engine->setSend(6, "bus-1", 0.0f, false, false));
    // The two sends have already marked the session, so the tick goes back to 0 and a later value
    // can only come from the clearing.
    impl.sessionDirtyTick.store(0);
    engine->clearCableSends(6);
    EXPECT_EQ(sendCount(6), 0u);
    EXPECT_EQ(cell(6, 0), 0.0f);
    EXPECT_EQ(cell(6, 1), 0.0f);
    EXPECT_NE(impl.sessionDirtyTick.load(), 0u);
    EXPECT_TRUE(impl.busInUse[0].load()) << "the buses stay in the table";
    // Cable 10 is out of range; the call only has to return without touching any row.
    engine->clearCableSends(10);
}

TEST_F(MixMatrixTest, SessionBusesWithOtherIdsStayOutOfTheMatrix) {
    // A table written by another writer (the session restore) may hold any id; only ids of
    // buses 0..9 take part, and spellings are separate entries there.
    std::lock_guard<std::mutex> lock(impl.mixMutex);
    // recomputeMixMatrix runs with mixMutex already held, so the lock stays in place for the whole
    // test. Reading the cells is fine meanwhile, as cell takes no lock.
    impl.buses.emplace("bus-12", BusState{});
    impl.buses.emplace("bus-7", BusState{});
    impl.buses.emplace("bus-07", BusState{});
    // The gains here are linear. The two spellings of bus 7 would add up to 20, which the cap then
    // limits, and "bus-12" has no column in the matrix.
    impl.cableSends[0] = {CableSend{"bus-12", 1.0f, false, false}, CableSend{"bus-7", 10.0f, false, false},
                          CableSend{"bus-07", 10.0f, false, false}};
    impl.recomputeMixMatrix();
    EXPECT_EQ(cell(0, 7), kMaxCableBusGain) << "both spellings add into bus 7, capped";
    for (unsigned b = 0; b < kBuses; ++b) {
        if (b != 7) {
            EXPECT_EQ(cell(0, b), 0.0f) << b;
        }
    }
}

TEST_F(MixMatrixTest, MetersOfAnApplicationCable) {
    FakeCable& cable = devices.cable(2);
    // The header gives 48000 Hz and 2 channels, but the overrides give 44100 Hz and 6. The
    // snapshot of the mapped cable must show the latter pair.
    cable.header.sampleRate = 48000;
    cable.header.channels = 2;
    cable.header.renderActive = 1;
    cable.header.renderRateOverride = 44100;
    cable.header.renderChannelsOverride = 6;
    cable.header.renderOverruns = 3;
    cable.header.captureOverflows = 4;
    impl.cablePeakL[2] = 0.5f;
    impl.cablePeakR[2] = 0.25f;
    impl.cableClipHold[2] = 3;

    // The header and the peaks are already filled in, yet an unmapped cable must report zeros
    // instead of them.
    CableMeterSnapshot meters = engine->getCableMeters(2);
    EXPECT_FALSE(meters.active) << "not mapped by the engine yet";
    EXPECT_EQ(meters.sampleRate, 0u);
    EXPECT_EQ(meters.peakL, 0.0f);

    makeAppCable(impl, 2, 44100);
    // No monitor bus was chosen, so the only bus in use, bus 0, is the monitored one, and this
    // send's gain appears in the meters.
    ASSERT_TRUE(engine->setSend(2, "bus-0", -6.0f, false, false));
    meters = engine->getCableMeters(2);
    EXPECT_TRUE(meters.active);
    EXPECT_EQ(meters.sampleRate, 44100u) << "the format the stream carries now";
    EXPECT_EQ(meters.channels, 6u);
    EXPECT_EQ(meters.renderXruns, 3u);
    EXPECT_EQ(meters.captureXruns, 4u);
    EXPECT_EQ(meters.peakL, 0.5f);
    EXPECT_EQ(meters.peakR, 0.25f);
    EXPECT_TRUE(meters.clip);
    EXPECT_FLOAT_EQ(meters.gain, gainDbToLinear(-6.0f)) << "the gain into the monitored bus";
    EXPECT_TRUE(meters.muted);
    EXPECT_FALSE(meters.isMidi);
    EXPECT_FALSE(meters.isInput);
    EXPECT_EQ(engine->getCableMeters(10).midiDevice, -1);
}

TEST_F(MixMatrixTest, MetersOfAMidiChannel) {
    InstrumentSourceNode* node = makeMidiChannel(impl, 4);
    node->activity.store(0.75f);
    // A MIDI channel has no stream of its own, so its meters show the format of the graph.
    impl.graphRate.store(48000);
    impl.graphChannels.store(2);
    setSimMidiDevices({{5, "Keys", "\\\\?\\keys"}});
    impl.midiInput[4] = std::make_unique<MidiInputPort>();
    // The port is given a pointer to the node's ring, so it has to be closed before the node is
    // released further down.
    ASSERT_TRUE(impl.midiInput[4]->open(5, &node->ring, true));
    CableMeterSnapshot meters = engine->getCableMeters(4);
    EXPECT_TRUE(meters.isMidi);
    EXPECT_TRUE(meters.active);
    EXPECT_EQ(meters.sampleRate, 48000u);
    EXPECT_EQ(meters.channels, 2u);
    EXPECT_EQ(meters.midiDevice, 5);
    EXPECT_EQ(meters.midiActivity, 0.75f);
    impl.midiInput[4]->close();
    EXPECT_EQ(engine->getCableMeters(4).midiDevice, -1);
    // The cable is still a MIDI channel by kind, but without its node it is neither active nor a
    // source.
    impl.instrumentNode[4].reset();
    EXPECT_FALSE(engine->getCableMeters(4).active);
    EXPECT_FALSE(engine->cableHasSource(4));
    setSimMidiDevices({});
}

TEST_F(MixMatrixTest, MetersOfAnInputChannel) {
    impl.cableKind[7].store(CableKind::InputChannel);
    // This graph format differs from the 44100 Hz of the capture below, so the meters show which
    // of the two they used.
    impl.graphRate.store(48000);
    impl.graphChannels.store(2);
    CableMeterSnapshot meters = engine->getCableMeters(7);
    EXPECT_TRUE(meters.isInput);
    EXPECT_FALSE(meters.active);
    EXPECT_EQ(meters.sampleRate, 48000u) << "without a capture the graph format is shown";
    EXPECT_TRUE(meters.inputDevice.empty());
    EXPECT_FALSE(engine->cableHasSource(7));

    FakeCapture& capture = devices.capture(7);
    capture.view.running = true;
    capture.view.sampleRate = 44100;
    capture.view.channels = 2;
    capture.view.droppedFrames = 9;
    // The values all differ, so a mixed-up field would be noticed. 11 and 12 are reported as
    // underruns and overruns, and the 27 expected in renderXruns is the sum of the last two, 13 +
    // 14.
    capture.counters = CaptureNodeCounters{11, 12, 13, 14};
    const std::uint8_t bytes[800] = {};
    // A stereo float frame takes 2 * 4 = 8 bytes, so 800 bytes are the 100 frames expected in
    // capFill.
    capture.ring.write(bytes, sizeof bytes);
    impl.inputDriftAdjust[7] = 0.0125f;
    meters = engine->getCableMeters(7);
    EXPECT_TRUE(meters.active);
    EXPECT_EQ(meters.sampleRate, 44100u);
    EXPECT_EQ(meters.channels, 2u);
    EXPECT_EQ(meters.inputDevice, u"{capture-device}");
    EXPECT_EQ(meters.capDropped, 9u);
    EXPECT_EQ(meters.capFill, 100u) << "800 bytes of stereo float frames";
    EXPECT_EQ(meters.capUnderrun, 11u);
    EXPECT_EQ(meters.capOverrun, 12u);
    EXPECT_EQ(meters.renderXruns, 27u);
    EXPECT_EQ(meters.capTrim, 0.0125f);
    EXPECT_TRUE(engine->cableHasSource(7));
}

}  // namespace
}  // namespace kova::test
