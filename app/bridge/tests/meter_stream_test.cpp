/*
 * Checks how meter frames travel from the engine to the message thread, first through the
 * coalescer alone and then through a whole stream against a fake engine process. The tests drive
 * the message queue themselves, so a delivery happens only while runFor or runUntil is running.
 * The stream fixture collects delivered frames and counts the subscriptions the fake engine
 * received. Those two records show when the stream subscribes, retries, gives up or stops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/engine_client/meter_frame_coalescer.h"
#include "app/bridge/engine_client/meter_stream.h"
#include "app/bridge/tests/fake_engine_process.h"
#include "tests/support/message_queue.h"
#include "tests/support/sim_world.h"

namespace {

using kova::test::MessageQueue;

TEST(MeterFrameCoalescerTest, TenFramesWhileTheMessageThreadIsBusyGiveOneCallWithTheLast) {
    MessageQueue messages;
    std::vector<std::string> delivered;
    auto coalescer = MeterFrameCoalescer::create([&](const juce::String& f) { delivered.push_back(f.toStdString()); },
                                                 messages.poster());
    // The queue does not run during the loop, so each offer replaces the waiting frame and only
    // "frame 10" is left to deliver. The offer after delivery shows that a new post is made once
    // the old one has run.
    for (int i = 1; i <= 10; ++i) coalescer->offer("frame " + juce::String(i));
    messages.runFor(50);
    EXPECT_EQ(delivered, std::vector<std::string>{"frame 10"});
    coalescer->offer("frame 11");
    messages.runFor(50);
    EXPECT_EQ(delivered, (std::vector<std::string>{"frame 10", "frame 11"}));
}

TEST(MeterFrameCoalescerTest, ARefusedPostKeepsTheFrameForTheNextPost) {
    MessageQueue messages;
    std::vector<std::string> delivered;
    auto coalescer = MeterFrameCoalescer::create([&](const juce::String& f) { delivered.push_back(f.toStdString()); },
                                                 messages.poster());
    messages.refusing = true;
    coalescer->offer("kept");
    messages.runFor(20);
    EXPECT_TRUE(delivered.empty());
    messages.refusing = false;
    // The refused post must not leave the coalescer believing that a delivery is pending, or this
    // offer would never post. It also replaces "kept", so only "newer" arrives.
    coalescer->offer("newer");
    messages.runFor(50);
    EXPECT_EQ(delivered, std::vector<std::string>{"newer"});
}

TEST(MeterFrameCoalescerTest, AQueuedDeliveryOutlivesItsOwner) {
    MessageQueue messages;
    std::vector<std::string> delivered;
    {
        auto coalescer = MeterFrameCoalescer::create([&](const juce::String& f) { delivered.push_back(f.toStdString()); },
                                                     messages.poster());
        // The block ends before the queue runs, so the owner's handle is gone when the delivery is
        // carried out. The posted work has to keep alive what it needs.
        coalescer->offer("last");
    }
    messages.runFor(20);
    EXPECT_EQ(delivered, std::vector<std::string>{"last"});
}

class MeterStreamFixture : public kova::test::SimWorldTest {
protected:
    void startFake(const std::string& script, std::vector<std::string> extra = {}) { fake.start(script, std::move(extra)); }

    int subscriptionsSeen() const {
        int count = 0;
        for (const std::string& request : fake.requests()) count += request.find("subscribeMeters") != std::string::npos ? 1 : 0;
        return count;
    }

    void startStream() {
        stream.start([this](const juce::String& f) { frames.push_back(f.toStdString()); }, messages.poster());
        stream.setActive(true);
    }

    // Reads the number the tests use as a frame's sequence. The key with its quotes and colon is
    // 14 characters long, so at + 14 is where the number begins. A frame without the key gives -1.
    static long sequenceOf(const std::string& frame) {
        const auto at = frame.find("\"renderXruns\":");
        return at == std::string::npos ? -1 : std::stol(frame.substr(at + 14));
    }

    MessageQueue messages;
    kova::test::FakeEngineProcess fake{world};
    std::vector<std::string> frames;
    // Declared last and so destroyed first, while the queue, the fake engine and the frames its
    // callback writes to still exist.
    MeterStream stream;
};

using MeterStreamTest = MeterStreamFixture;

TEST_F(MeterStreamTest, PassesOnlyMeterFramesInOrder) {
    startFake("", {"--meter-hz", "120", "--meter-other", "3"});
    startStream();
    ASSERT_TRUE(messages.runUntil([&] { return frames.size() >= 20; }, 10000));
    // Starting from 0 makes a frame without a sequence fail too, since its -1 is not greater.
    long last = 0;
    for (const std::string& frame : frames) {
        EXPECT_NE(frame.find("\"event\":\"cables\""), std::string::npos) << frame;
        const long sequence = sequenceOf(frame);
        // Greater, not exactly one more: coalescing may drop frames between two deliveries.
        EXPECT_GT(sequence, last);
        // With "--meter-other" at 3, no delivered frame may carry a multiple of three: 1, 2, 4 and
        // 5 may arrive, 3 and 6 may not.
        EXPECT_NE(sequence % 3, 0);
        last = sequence;
    }
    EXPECT_TRUE(stream.isSubscribed());
    EXPECT_EQ(subscriptionsSeen(), 1);
    stream.stop();
    const std::size_t seen = frames.size();
    messages.runFor(50);  // a delivery still queued runs and finds its coalescer alive
    // The coalescer holds one waiting frame, so at most one more can arrive after the stop.
    EXPECT_LE(frames.size(), seen + 1);
}

TEST_F(MeterStreamTest, ARealRefusalEndsAttemptsForGood) {
    startFake("subscribeMeters reply 0 {\"ok\":false,\"error\":\"unknown command\"}\n");
    startStream();
    ASSERT_TRUE(messages.runUntil([&] { return stream.isRefused(); }, 5000));
    stream.setActive(false);
    stream.setActive(true);
    // Longer than the one-second retry after a session restore, so a repeated attempt would show
    // up in the count. Turning off and on again must not revive it either.
    messages.runFor(1300);
    EXPECT_EQ(subscriptionsSeen(), 1);
    EXPECT_TRUE(frames.empty());
}

TEST_F(MeterStreamTest, TheSessionRestoreIsAskedAgainASecondLater) {
    startFake("", {"--restore-ms", "300", "--meter-hz", "60"});
    startStream();
    ASSERT_TRUE(messages.runUntil([&] { return !frames.empty(); }, 5000));
    EXPECT_FALSE(stream.isRefused());
    // The first request meets the 300 ms restore and the second, a second later, succeeds.
    EXPECT_EQ(subscriptionsSeen(), 2);
}

TEST_F(MeterStreamTest, TurningOnAgainRetriesAtOnceAndTurningOffCutsTheRead) {
    startStream();  // no engine: the attempt fails
    messages.runFor(100);
    startFake("", {"--meter-hz", "30"});
    stream.setActive(false);
    stream.setActive(true);
    // The limit is shorter than a one-second retry pause, so waiting out such a pause would fail
    // here.
    ASSERT_TRUE(messages.runUntil([&] { return !frames.empty(); }, 700));
    stream.setActive(false);
    stream.setActive(false);
    ASSERT_TRUE(messages.runUntil([&] { return !stream.isSubscribed(); }, 500));
    // Lets a delivery that was already queued run before the frames are counted.
    messages.runFor(100);
    const std::size_t seen = frames.size();
    messages.runFor(200);
    EXPECT_EQ(frames.size(), seen);
}

using MeterStreamLongTest = MeterStreamFixture;

TEST_F(MeterStreamLongTest, FourSecondsWithoutAFrameSubscribeAgain) {
    startFake("", {"--meter-hz", "60", "--meter-frames", "5"});
    startStream();
    ASSERT_TRUE(messages.runUntil([&] { return frames.size() >= 1 && sequenceOf(frames.back()) == 5; }, 5000));
    // The fake engine falls silent after frame 5. A last sequence below 5 therefore proves that
    // frames of the new subscription arrived, not merely that it was requested.
    ASSERT_TRUE(messages.runUntil([&] { return subscriptionsSeen() == 2 && sequenceOf(frames.back()) < 5; }, 8000));
    EXPECT_FALSE(stream.isRefused());
}

TEST_F(MeterStreamLongTest, AnUnansweredSubscriptionIsNoRefusal) {
    startFake("subscribeMeters silent 0\n");
    startStream();
    // Runs past the four seconds without a frame, so the check below sees the state after the
    // timeout.
    messages.runFor(4300);
    EXPECT_FALSE(stream.isRefused());
    ASSERT_TRUE(messages.runUntil([&] { return subscriptionsSeen() >= 2; }, 3000));
}

}  // namespace
