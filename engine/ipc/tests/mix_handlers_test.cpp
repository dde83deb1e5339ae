/*
 * Drives the mixing commands through the server's request handler and checks both the reply text
 * and the engine state behind it. Cable mutes are read from atomics, while buses, sends and the
 * chosen monitor bus are read under the engine's mix mutex. Many tests first send requests that
 * must be refused and show that nothing was stored, then send valid ones. Later tests build on the
 * rule that a bus counts as in use once a send has made a record for it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/router_fixture.h"

namespace kova {
namespace {

using test::RouterTest;

struct MixReplyCase {
    const char* request;
    std::string reply;
};

class MixHandlersTest : public RouterTest {
protected:
    Engine::Impl& impl() { return *engine->impl(); }
    // Marks the cable as mapped, which setMute and getCables take as having a source.
    void giveSource(unsigned cable) { impl().cableMapped[cable].store(true); }
    void expectReplies(const std::vector<MixReplyCase>& cases) {
        for (const MixReplyCase& c : cases) EXPECT_EQ(server->handleRequest(c.request), c.reply) << c.request;
    }
    // Takes the mix mutex itself, so a caller must not already hold it: the mutex is not
    // recursive. The same goes for sendCount.
    std::size_t busCount() {
        std::lock_guard<std::mutex> lock(impl().mixMutex);
        return impl().buses.size();
    }
    std::size_t sendCount(unsigned cable) {
        std::lock_guard<std::mutex> lock(impl().mixMutex);
        return impl().cableSends[cable].size();
    }
};

// Cable 3 is a valid index but has no source, and it gets the same refusal as 10, which is past
// the last cable. 2.0 is refused too, since the index has to be written as an integer.
TEST_F(MixHandlersTest, SetMuteChecksTheMuteMemberThenTheCable) {
    giveSource(2);
    expectReplies({
        {R"({"cmd":"setMute","cable":2})", test::errorReply("missing or invalid mute")},
        {R"({"cmd":"setMute","cable":2,"mute":1})", test::errorReply("missing or invalid mute")},
        {R"({"cmd":"setMute","cable":2,"mute":"true"})", test::errorReply("missing or invalid mute")},
        {R"({"cmd":"setMute","mute":false})", test::errorReply("invalid cable index")},
        {R"({"cmd":"setMute","cable":-1,"mute":false})", test::errorReply("invalid cable index")},
        {R"({"cmd":"setMute","cable":10,"mute":false})", test::errorReply("invalid cable index")},
        {R"({"cmd":"setMute","cable":3,"mute":false})", test::errorReply("invalid cable index")},
        {R"({"cmd":"setMute","cable":2.0,"mute":false})", test::errorReply("invalid cable index")},
    });
    // Cables start muted and the refused cable requests all ask for false, so a request that
    // slipped through would show here.
    EXPECT_TRUE(impl().cableMuted[2].load()) << "a refused request changes nothing";
    expectReplies({{R"({"cmd":"setMute","cable":2,"mute":false})", test::kOkReply}});
    EXPECT_FALSE(impl().cableMuted[2].load());
    expectReplies({{R"({"cmd":"setMute","cable":2,"mute":false})", test::kOkReply}});
    EXPECT_FALSE(impl().cableMuted[2].load());
    expectReplies({{R"({"cmd":"setMute","cable":2,"mute":true})", test::kOkReply}});
    EXPECT_TRUE(impl().cableMuted[2].load());
}

// The spelling of the bus id is judged last: "monitor" without a gain is told about the gain, and
// only with a valid gain that the id is invalid. "bus-07" is refused rather than read as bus 7, so
// that one bus cannot be stored under two names.
TEST_F(MixHandlersTest, BusCommandsValidateInOrderAndRefuseOtherSpellings) {
    expectReplies({
        {R"({"cmd":"setBusGain","gainDb":0})", test::errorReply("missing busId")},
        {R"({"cmd":"setBusGain","busId":"","gainDb":0})", test::errorReply("missing busId")},
        {R"({"cmd":"setBusGain","busId":3,"gainDb":0})", test::errorReply("missing busId")},
        {R"({"cmd":"setBusGain","busId":"monitor"})", test::errorReply("missing or invalid gainDb")},
        {R"({"cmd":"setBusGain","busId":"bus-1","gainDb":"6"})", test::errorReply("missing or invalid gainDb")},
        {R"({"cmd":"setBusGain","busId":"bus-1","gainDb":1e39})", test::errorReply("missing or invalid gainDb")},
        {R"({"cmd":"setBusGain","busId":"bus-12","gainDb":0})", test::errorReply("invalid busId")},
        {R"({"cmd":"setBusGain","busId":"bus-07","gainDb":0})", test::errorReply("invalid busId")},
        {R"({"cmd":"setBusGain","busId":"monitor","gainDb":0})", test::errorReply("invalid busId")},
        {R"({"cmd":"setBusGain","busId":"bus-","gainDb":0})", test::errorReply("invalid busId")},
        {R"({"cmd":"setBusMute","muted":true})", test::errorReply("missing busId")},
        {R"({"cmd":"setBusMute","busId":"bus-1"})", test::errorReply("missing or invalid muted")},
        {R"({"cmd":"setBusMute","busId":"bus-1","muted":0})", test::errorReply("missing or invalid muted")},
        {R"({"cmd":"setBusMute","busId":"bus-07","muted":true})", test::errorReply("invalid busId")},
        {R"({"cmd":"setBusMute","busId":"Bus-1","muted":true})", test::errorReply("invalid busId")},
    });
    EXPECT_EQ(busCount(), 0u) << "a refused request stores no bus";
}

// Gains arrive in decibels and are stored as linear factors, 10^(dB/20). For -6 that is 0.501. A
// request for 30 is held at 24 dB, which gives 15.849, and -200 ends as exact silence.
TEST_F(MixHandlersTest, BusGainIsClampedAndRecordsStartAsTheCommandSays) {
    struct GainCase {
        const char* request;
        const char* bus;
        float gain;
    } cases[] = {
        {R"({"cmd":"setBusGain","busId":"bus-1","gainDb":-200})", "bus-1", 0.0f},
        {R"({"cmd":"setBusGain","busId":"bus-2","gainDb":30})", "bus-2", 15.848932f},
        {R"({"cmd":"setBusGain","busId":"bus-3","gainDb":-6})", "bus-3", 0.50118723f},
    };
    for (const GainCase& c : cases) {
        ASSERT_EQ(server->handleRequest(c.request), test::kOkReply) << c.request;
        // Taken only after the request has returned, and dropped at the end of each pass, so no
        // request runs while the test holds the mutex.
        std::lock_guard<std::mutex> lock(impl().mixMutex);
        const BusState& bus = impl().buses.at(c.bus);
        EXPECT_NEAR(bus.gain, c.gain, 1e-5f) << c.request;
        EXPECT_TRUE(bus.gainSet);
        EXPECT_FALSE(bus.muted);
    }
    // Bus 4 has no record yet and bus 1 already has a gain, so the two requests cover creating a
    // record by muting and changing an existing one.
    ASSERT_EQ(server->handleRequest(R"({"cmd":"setBusMute","busId":"bus-4","muted":true})"), test::kOkReply);
    ASSERT_EQ(server->handleRequest(R"({"cmd":"setBusMute","busId":"bus-1","muted":true})"), test::kOkReply);
    std::lock_guard<std::mutex> lock(impl().mixMutex);
    const BusState& fresh = impl().buses.at("bus-4");
    EXPECT_EQ(fresh.gain, 1.0f);
    EXPECT_TRUE(fresh.muted);
    // Tells a gain of 1 that nobody chose from one that was set, which the value alone cannot
    // show.
    EXPECT_FALSE(fresh.gainSet);
    EXPECT_TRUE(impl().buses.at("bus-1").muted);
    EXPECT_TRUE(impl().buses.at("bus-1").gainSet) << "muting keeps the gain record";
}

TEST_F(MixHandlersTest, SetSendValidatesInOrder) {
    expectReplies({
        {R"({"cmd":"setSend","busId":"bus-1","gainDb":0,"muted":false})", test::errorReply("missing cable")},
        {R"({"cmd":"setSend","cable":"1","busId":"bus-1","gainDb":0,"muted":false})", test::errorReply("missing cable")},
        {R"({"cmd":"setSend","cable":1,"gainDb":0,"muted":false})", test::errorReply("missing busId")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-10","gainDb":0,"muted":false})", test::errorReply("invalid busId")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-07","gainDb":0,"muted":false})", test::errorReply("invalid busId")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-1","muted":false})", test::errorReply("missing or invalid send gainDb")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-1","gainDb":"0","muted":false})",
         test::errorReply("missing or invalid send gainDb")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-1","gainDb":0})", test::errorReply("missing or invalid send muted")},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-1","gainDb":0,"muted":false,"baseMuted":"no"})",
         test::errorReply("invalid send baseMuted")},
        // Stored nothing yet was answered ok: refused with the mute command's text.
        {R"({"cmd":"setSend","cable":12,"busId":"bus-1","gainDb":0,"muted":false})", test::errorReply("invalid cable index")},
        {R"({"cmd":"clearCableSends"})", test::errorReply("missing cable")},
        {R"({"cmd":"clearCableSends","cable":10})", test::errorReply("invalid cable index")},
    });
    // Looks at every cable, not just cable 1, so a send stored under a wrong index would be
    // noticed as well.
    for (unsigned c = 0; c < kEngineCableCount; ++c) EXPECT_EQ(sendCount(c), 0u) << c;
    EXPECT_EQ(busCount(), 0u);
}

TEST_F(MixHandlersTest, SetSendStoresBaseMutedFromMutedWhenAbsent) {
    expectReplies({
        {R"({"cmd":"setSend","cable":1,"busId":"bus-1","gainDb":0,"muted":true})", test::kOkReply},
        {R"({"cmd":"setSend","cable":1,"busId":"bus-2","gainDb":-6,"muted":true,"baseMuted":false})", test::kOkReply},
    });
    {
        // The lock lives in its own block because clearCableSends and sendCount follow, and
        // sendCount takes the same mutex.
        std::lock_guard<std::mutex> lock(impl().mixMutex);
        const auto& sends = impl().cableSends[1];
        // Has to stop the test on failure, since the lines below index both entries.
        ASSERT_EQ(sends.size(), 2u);
        // Both sends are muted. The first gave no baseMuted and takes true from `muted`, while the
        // second keeps the false it sent.
        EXPECT_TRUE(sends[0].baseMuted);
        EXPECT_FALSE(sends[1].baseMuted);
        EXPECT_NEAR(sends[1].gain, 0.50118723f, 1e-5f);
    }
    expectReplies({{R"({"cmd":"clearCableSends","cable":1})", test::kOkReply}});
    EXPECT_EQ(sendCount(1), 0u);
}

// The answer is the bus in effect, not the one asked for. With no bus in use it is -1. After the
// send to bus 3 it is 3, even when bus 5 is requested.
TEST_F(MixHandlersTest, SetMonitorBusAnswersTheEffectiveBus) {
    expectReplies({
        {R"({"cmd":"setMonitorBus","busId":"bus-5"})", "{\"ok\":true,\"data\":{\"monitorBus\":-1}}"},
        {R"({"cmd":"setSend","cable":0,"busId":"bus-3","gainDb":0,"muted":false})", test::kOkReply},
        {R"({"cmd":"setMonitorBus","busId":"bus-5"})", "{\"ok\":true,\"data\":{\"monitorBus\":3}}"},
        {R"({"cmd":"setMonitorBus","busId":"bus-3"})", "{\"ok\":true,\"data\":{\"monitorBus\":3}}"},
    });
    // Bus 3 was the stored choice until now. An id outside the valid buses replaces it with -1,
    // and the answer is still 3 because that bus is the one in use.
    expectReplies({{R"({"cmd":"setMonitorBus","busId":"bus-12"})", "{\"ok\":true,\"data\":{\"monitorBus\":3}}"}});
    std::lock_guard<std::mutex> lock(impl().mixMutex);
    EXPECT_EQ(impl().selectedMonitorBus, -1) << "a bus the session cannot save is no choice";
}

TEST_F(MixHandlersTest, GetMixStateReportsCablesBusesAndSendsInOrder) {
    expectReplies({
        {R"({"cmd":"setSend","cable":4,"busId":"bus-2","gainDb":-120,"muted":true})", test::kOkReply},
        // The bus record the send made counts as in use, so it is the effective monitor bus.
        {R"({"cmd":"setMonitorBus","busId":"nothing"})", "{\"ok\":true,\"data\":{\"monitorBus\":2}}"},
    });
    // Expected entries for all cables, in index order and at their starting values: a send changes
    // neither its cable's gain nor its mute.
    std::string cables;
    for (unsigned c = 0; c < kEngineCableCount; ++c) {
        if (c > 0) cables += ",";
        cables += "{\"index\":" + std::to_string(c) + ",\"gain\":1.000000000,\"muted\":true}";
    }
    // Here monitorBus is the stored choice, -1, although setMonitorBus has just answered with the
    // effective bus 2. The send's -120 dB comes out as a gain of exactly 0, and its bus appears
    // with gain 1 and gainSet false because no bus command has touched it.
    EXPECT_EQ(server->handleRequest(R"({"cmd":"getMixState"})"),
              "{\"ok\":true,\"data\":{\"monitorBus\":-1,\"cables\":[" + cables +
                  "],\"buses\":[{\"id\":\"bus-2\",\"gain\":1.000000000,\"muted\":false,\"gainSet\":false}],"
                  "\"sends\":[{\"cable\":4,\"busId\":\"bus-2\",\"gain\":0.000000000,\"muted\":true}]}}");
}

// A cable is listed as soon as it is mapped, even with no stream running: active is false, the
// rate and channels are 0, and the gain and mute are the starting ones.
TEST_F(MixHandlersTest, GetCablesListsOnlyCablesWithASource) {
    EXPECT_EQ(server->handleRequest(R"({"cmd":"getCables"})"), "{\"ok\":true,\"data\":[]}");
    giveSource(7);
    EXPECT_EQ(server->handleRequest(R"({"cmd":"getCables"})"),
              "{\"ok\":true,\"data\":[{\"cable\":7,\"active\":false,\"sampleRate\":0,\"channels\":0,"
              "\"renderXruns\":0,\"captureXruns\":0,\"peakL\":0.0000,\"peakR\":0.0000,\"clip\":false,"
              "\"gain\":1.000,\"muted\":true,\"isMidi\":false,\"midiDevice\":-1,\"midiActivity\":0.000,"
              "\"isInput\":false,\"inputDevice\":\"\"}]}");
}

TEST_F(MixHandlersTest, LoudnessReportsTheMasterAndOnlyBusesInUse) {
    // One block serves the master and each bus, since without audio they all report -120 for the
    // levels and 0 for range and time.
    const std::string silent =
        "\"momentary\":-120.00,\"shortTerm\":-120.00,\"integrated\":-120.00,\"lra\":0.00,\"truePeak\":-120.00,"
        "\"seconds\":0.0";
    EXPECT_EQ(server->handleRequest(R"({"cmd":"getLoudness"})"),
              "{\"ok\":true,\"data\":{\"master\":{" + silent + "},\"buses\":[]}}");
    // The query stamps a request tick on every bus, including those it leaves out of the reply
    // because they are not in use.
    for (unsigned b = 0; b < kEngineBusCount; ++b) EXPECT_GT(impl().busLoudnessRequestTick[b].load(), 0u) << b;
    // One send is enough to bring bus 6 into the list, with no gain or mute command for it.
    ASSERT_EQ(server->handleRequest(R"({"cmd":"setSend","cable":0,"busId":"bus-6","gainDb":0,"muted":false})"), test::kOkReply);
    EXPECT_EQ(server->handleRequest(R"({"cmd":"getLoudness"})"),
              "{\"ok\":true,\"data\":{\"master\":{" + silent + "},\"buses\":[{\"bus\":6," + silent + "}]}}");
    EXPECT_EQ(server->handleRequest(R"({"cmd":"resetLoudness"})"), test::kOkReply);
}

}  // namespace
}  // namespace kova
