// The meter stream over the running pipe: one connection's stalled reader against the others.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kova/platform/clock.h"
#include "running_pipe_fixture.h"

namespace kova::test {
namespace {

using platform::PipeClient;

// True once the server has ended the connection, read or not.
bool hungUp(const PipeClient& client) {
    pollfd fd{client.descriptor(), POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP)) != 0;
}

TEST_F(RunningPipeTest, AMeterClientThatStopsReadingLosesOnlyItsOwnStream) {
    // Every cable with a source makes the largest frame, and a gain that keeps changing
    // makes one every period: the stalled client's buffers fill within seconds.
    for (auto& mapped : impl().cableMapped) mapped.store(true);
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (float gain = 0.0f; changing.load(); gain = gain > 0.9f ? 0.0f : gain + 0.001f) {
            impl().cableGain[0].store(gain);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    PipeClient stalled, steady, poller;
    ASSERT_NO_FATAL_FAILURE(subscribe(stalled));
    ASSERT_NO_FATAL_FAILURE(subscribe(steady));
    ASSERT_NO_FATAL_FAILURE(open(poller));

    std::atomic<bool> reading{true};
    std::atomic<bool> steadyFailed{false};
    std::atomic<long> steadyFrames{0};
    std::thread reader([&] {
        std::string frame;
        while (reading.load()) {
            if (!readFrame(steady, frame) || frame.find(R"({"cable":9,)") == std::string::npos) {
                steadyFailed.store(true);
                return;
            }
            ++steadyFrames;
        }
    });

    // A full buffer, then a write that cannot finish within its 10 s time-out.
    const std::uint64_t deadline = platform::GetTickCount64() + 90000;
    while (!hungUp(stalled) && !steadyFailed.load() && platform::GetTickCount64() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(hungUp(stalled)) << "the stalled stream was never given up";
    const long framesAtHangUp = steadyFrames.load();
    EXPECT_GT(framesAtHangUp, 30) << "the steady stream went on meanwhile";

    // The others go on: more frames on the steady stream, and replies on a third connection.
    const std::uint64_t later = platform::GetTickCount64() + 20000;
    while (steadyFrames.load() < framesAtHangUp + 10 && !steadyFailed.load() && platform::GetTickCount64() < later) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(steadyFrames.load(), framesAtHangUp + 10);
    std::string reply;
    EXPECT_TRUE(writeFrame(poller, kStatusRequest) && readFrame(poller, reply));
    EXPECT_EQ(reply.rfind(R"({"ok":true,"data":)", 0), 0u) << reply;

    reading.store(false);
    reader.join();
    EXPECT_FALSE(steadyFailed.load());
    changing.store(false);
    changer.join();
}

}  // namespace
}  // namespace kova::test
