// Hostile clients against the running pipe while well-behaved ones are served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/clock.h"
#include "running_pipe_fixture.h"

namespace kova::test {
namespace {

using platform::PipeClient;

constexpr int kHostileClients = 7;  // with the three good ones, fewer than the twelve instances
constexpr std::size_t kPollers = 2;
constexpr std::uint64_t kSoakMs = 20000;

// One connection doing one wrong thing, then leaving (sometimes after a short stay, as a
// client stuck halfway through a frame would).
void actHostile(std::mt19937& rng) {
    PipeClient client;
    platform::DWORD error = 0;
    if (!openPipeRetrying(client, kPipeName, error, 15000)) return;
    std::string reply;
    switch (rng() % 10) {
        case 0: break;  // opens and leaves
        case 1:
            (void)writeFrame(client, "{not json");
            (void)readFrame(client, reply);
            break;
        case 2: (void)writeBytes(client, std::string("\xff\xff\xff\xff{}", 6)); break;           // a length above 16 MiB
        case 3: (void)writeBytes(client, std::string(4, '\0')); break;                           // an empty body
        case 4: (void)writeBytes(client, frameOf(kStatusRequest).substr(0, 1 + rng() % 20)); break;  // half a frame
        case 5: {
            std::string garbage(1 + rng() % 512, '\0');
            for (char& c : garbage) c = static_cast<char>(rng());
            (void)writeBytes(client, garbage);
            break;
        }
        case 6: (void)writeFrame(client, kStatusRequest); break;  // leaves without its reply
        case 7:
            (void)writeFrame(client, kSubscribeRequest);
            if (rng() % 2 == 0) (void)readFrame(client, reply);
            break;
        case 8:
            (void)writeFrame(client, std::string(1 << 20, 'x'));  // a large body that is no JSON
            (void)readFrame(client, reply);
            break;
        case 9: (void)writeFrame(client, std::string(R"({"cmd":"getSt)") + '\0' + R"(atus"})"); break;
    }
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
}

TEST_F(RunningPipeTest, HostileClientsNeitherDisturbTheGoodOnesNorLeakThreadsOrDescriptors) {
    // What the first connection makes once per process (the overlapped watcher) exists
    // before the counts are taken; a stop and a start again are part of the server's life.
    {
        PipeClient first;
        ASSERT_NO_FATAL_FAILURE(open(first));
        std::string reply;
        ASSERT_TRUE(writeFrame(first, kStatusRequest) && readFrame(first, reply));
    }
    server->stop();
    const std::size_t descriptorsBefore = openDescriptorCount();
    const std::string descriptorsBeforeText = describeOpenDescriptors();
    const std::size_t threadsBefore = threadCount();
    ASSERT_TRUE(server->start());

    // The good clients connect first.
    auto pollers = std::make_unique<PipeClient[]>(kPollers);
    auto meters = std::make_unique<PipeClient>();
    for (std::size_t i = 0; i < kPollers; ++i) ASSERT_NO_FATAL_FAILURE(open(pollers[i]));
    ASSERT_NO_FATAL_FAILURE(subscribe(*meters));

    std::atomic<bool> soaking{true};
    std::atomic<int> missed{0};
    std::atomic<long> replies{0};
    std::atomic<long> frames{0};
    std::vector<std::thread> good;
    for (std::size_t i = 0; i < kPollers; ++i) {
        good.emplace_back([&, &poller = pollers[i]] {
            while (soaking.load()) {
                std::string reply;
                if (!writeFrame(poller, kStatusRequest) || !readFrame(poller, reply) ||
                    reply.rfind(R"({"ok":true,"data":{"running":)", 0) != 0) {
                    ++missed;
                    return;
                }
                ++replies;
            }
        });
    }
    good.emplace_back([&] {
        while (soaking.load()) {
            std::string frame;
            if (!readFrame(*meters, frame) || frame.rfind(R"({"event":"cables","data":[)", 0) != 0) {
                ++missed;
                return;
            }
            ++frames;
        }
    });
    std::vector<std::thread> hostile;
    for (int i = 0; i < kHostileClients; ++i) {
        hostile.emplace_back([&, i] {
            std::mt19937 rng(static_cast<std::mt19937::result_type>(1000 + i));
            while (soaking.load()) actHostile(rng);
        });
    }

    const std::uint64_t end = platform::GetTickCount64() + kSoakMs;
    while (platform::GetTickCount64() < end && missed.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    soaking.store(false);
    for (std::thread& t : hostile) t.join();
    for (std::thread& t : good) t.join();

    EXPECT_EQ(missed.load(), 0);
    EXPECT_GT(replies.load(), 0);
    EXPECT_GT(frames.load(), 0);
    for (std::size_t i = 0; i < kPollers; ++i) {
        std::string reply;
        EXPECT_TRUE(writeFrame(pollers[i], kStatusRequest) && readFrame(pollers[i], reply)) << "still served afterwards";
    }

    pollers.reset();
    meters.reset();
    server->stop();
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "before:\n" << descriptorsBeforeText << "after:\n" << describeOpenDescriptors();
}

}  // namespace
}  // namespace kova::test
