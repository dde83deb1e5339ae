// The engine client with the real engine program: the status lane starts it, the meter
// stream follows a cable that plays, and an engine that was killed or that asked for a fresh
// process when the driver restarted under it is started again after the back-off.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "app/bridge/engine_client/meter_stream.h"
#include "app/bridge/tests/install_test_support.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/tone_after_driver_restart.h"
#include "tests/support/message_queue.h"
#include "tests/support/wav_tone_level.h"

namespace {

using Clock = std::chrono::steady_clock;

class EndToEndEngineClient : public kova::test::InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        ASSERT_TRUE(kova::test::addDefaultSpeakers(world, "{0.0.0.00000000}.{client-speakers}"));
        kova::test::writeFile(world.kovaDataDir() + "/engine_session.ndjson",
                              kova::test::readFile(kova::test::sourceTreeDir() + "/scripts/demo_session.ndjson"));
        ASSERT_NO_FATAL_FAILURE(startDriver());
        enginePath = host(kEngineProgram);
        std::filesystem::create_directories(std::filesystem::path(enginePath).parent_path());
        // A link inside the world: the engine finds its installation from its own path.
        if (::link(kova::test::productEngine().c_str(), enginePath.c_str()) != 0)
            std::filesystem::copy_file(kova::test::productEngine(), enginePath);
    }
    void TearDown() override {
        for (int pid : enginePids()) ::kill(pid, SIGKILL);
        stopDriver();
        InstallationTest::TearDown();
    }
    virtual void startDriver() {
        driver = std::make_unique<kova::test::Child>(world, kova::test::simTool("cable_driver"), std::vector<std::string>{});
        ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    }
    virtual void stopDriver() {}

    // Processes running the installed engine program.
    std::set<int> enginePids() const {
        std::set<int> pids;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
            if (!error && exe == enginePath) pids.insert(std::stoi(name));
        }
        return pids;
    }

    std::pair<bool, std::string> status(EngineClient& client) {
        auto reply = std::make_shared<std::optional<std::pair<bool, std::string>>>();
        client.send(R"({"cmd":"getStatus"})", [reply](bool ok, const juce::String& text) { reply->emplace(ok, text.toStdString()); });
        EXPECT_TRUE(messages.runUntil([&] { return reply->has_value(); }, 30000));
        return reply->value_or(std::pair<bool, std::string>{});
    }
    // Polls as the page does until the engine answers.
    bool pollUntilAnswered(EngineClient& client, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (status(client).first) return true;
            messages.runFor(250);
        }
        return false;
    }

    kova::test::MessageQueue messages;
    std::unique_ptr<kova::test::Child> driver;
    std::string enginePath;
};

// The number after `"key":` at or after `from`, or -1.
double numberAfter(const std::string& text, const std::string& key) {
    const auto at = text.find("\"" + key + "\":");
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

TEST_F(EndToEndEngineClient, StartsTheEngineFollowsItsMetersAndStartsItAgainAfterAKill) {
    EngineClient client(messages.poster());
    client.start();
    ASSERT_TRUE(pollUntilAnswered(client, 90000)) << "the engine never answered";
    const std::set<int> first = enginePids();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(log.count("[EngineClient] started the engine (attempt 1)"), 1);

    MeterStream meters;
    std::vector<std::string> frames;
    meters.start([&](const juce::String& frame) { frames.push_back(frame.toStdString()); }, messages.poster());
    meters.setActive(true);
    kova::test::Child player(world, kova::test::simTool("cable_tool"), {"play", "0", "--tone", "440", "--seconds", "6"});
    double loudest = 0;
    std::set<std::string> distinct;
    const auto meterDeadline = Clock::now() + std::chrono::seconds(30);
    while ((loudest < 0.01 || distinct.size() < 5) && Clock::now() < meterDeadline) {
        messages.runFor(100);
        for (const std::string& frame : frames) {
            if (frame.rfind(R"({"event":"cables")", 0) != 0) continue;
            distinct.insert(frame);
            loudest = std::max(loudest, numberAfter(frame, "peakL"));
        }
        frames.clear();
    }
    EXPECT_GT(loudest, 0.01) << "cable 0 never moved its meter";
    EXPECT_GE(distinct.size(), 5u);
    meters.stop();
    player.wait(30000);

    ::kill(*first.begin(), SIGKILL);
    const auto killedAt = Clock::now();
    // Until the engine is back the client answers (false, "").
    bool sawRefusal = false;
    while (Clock::now() - killedAt < std::chrono::seconds(2)) {
        const auto reply = status(client);
        if (!reply.first) {
            EXPECT_EQ(reply.second, "");
            sawRefusal = true;
            break;
        }
    }
    EXPECT_TRUE(sawRefusal);
    ASSERT_TRUE(pollUntilAnswered(client, 90000)) << "the engine was not started again";
    // The second start waits for the back-off's first step after the first start decision.
    const std::set<int> second = enginePids();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(*second.begin(), *first.begin());
    client.stop();
    EXPECT_EQ(log.count("[EngineClient] started the engine (attempt 2)"), 0) << "only the 1st, 3rd and 10th are told";
}

// The driver as the device world runs it, on the product's device node.
class EndToEndEngineClientDriverRestart : public EndToEndEngineClient {
protected:
    static constexpr const char* kRoot = "ROOT\\MEDIA\\0000";
    void startDriver() override {
        ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"seed", "installed"}).exitCode, 0u);
    }
    void stopDriver() override { kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"stop", kRoot}); }
};

// Device Manager stops and starts the node while the engine runs, four times: the engine
// reopens each new driver instance itself, the client keeps talking to the same process, and
// cable 0 carries a tone again within a second each time.
TEST_F(EndToEndEngineClientDriverRestart, TheEngineReopensARestartedDriverItselfAndCarriesATone) {
    EngineClient client(messages.poster());
    client.start();
    ASSERT_TRUE(pollUntilAnswered(client, 90000)) << "the engine never answered";
    const std::set<int> first = enginePids();
    ASSERT_EQ(first.size(), 1u);

    const std::string take = world.root() + "/take.wav";
    for (int restart = 1; restart <= 4; ++restart) {
        const auto began = Clock::now();
        ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"stop", kRoot}).exitCode, 0u);
        ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"start", kRoot}).exitCode, 0u);
        double sinceRestart = 0;
        const double silence = kova::test::toneSilenceAfterDriverRestart(take, &sinceRestart, began);
        std::printf("[ restart %d with the engine client ] the tone back %.0f ms after the new driver took it, "
                    "%.0f ms after the restart began\n",
                    restart, silence, sinceRestart);
        EXPECT_GE(silence, 0) << kova::test::readFile(world.kovaDataDir() + "/engine.log");
        EXPECT_LT(silence, 1000);
        messages.runFor(100);
    }
    ASSERT_TRUE(pollUntilAnswered(client, 90000)) << "the engine does not answer after the reopens";
    EXPECT_EQ(enginePids(), first) << "the same engine serves every new driver";
    client.stop();
}

}  // namespace
