// The saved session of the real engine program: killed while it saves, it always comes back
// with a whole session; and the demo session makes cable 0 audible and recordable.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/audio/audio_service_host.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

namespace as = kova::platform::audio_service;

const std::string kSessionSpeakers = "{0.0.0.00000000}.{session-speakers}";
// Sanitizer builds save several times slower: the kills spread over a longer window.
#if defined(KOVA_SANITIZED)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif


class SessionProcess : public test::EngineProcessTest {
protected:
    SessionProcess() : EngineProcessTest(kSessionSpeakers) {}

    static void stopEngine(Child& engine) {
        engine.writeStdin("\n");
        engine.wait(60000);
    }

    std::string request(const std::string& json) {
        const test::ChildResult result = runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", json});
        return result.out;
    }

};

// A session large enough that its save takes a while: every cable with a long chain of
// disabled built-in effects, and a send whose gain marks each generation of the file.
SessionManifest largeSession() {
    SessionManifest manifest = test::sessionOfTenCables();
    for (std::uint32_t c = 0; c < kEngineCableCount; ++c) {
        for (std::uint32_t position = 0; position < 30; ++position) {
            SessionManifestPlugin plugin;
            plugin.cable = c;
            plugin.position = position;
            plugin.instanceId = "fx-" + std::to_string(c) + "-" + std::to_string(position);
            plugin.identity = "eq";
            plugin.enabled = false;
            manifest.plugins.push_back(plugin);
        }
    }
    return manifest;
}

float savedBusGain() {
    SessionManifest manifest;
    std::string error;
    EXPECT_EQ(loadSessionManifest(test::kSavedSessionPath, manifest, &error), ManifestLoadStatus::Loaded) << error;
    return manifest.buses.empty() ? -1.0f : manifest.buses.front().gain;
}

// The rounds run as three groups of four, each on its own world and seed, so that they can run
// side by side.
class SessionProcessKills : public SessionProcess, public testing::WithParamInterface<int> {};

TEST_P(SessionProcessKills, KilledWhileSavingEveryRestartRestoresTheOldOrTheNewSession) {
    constexpr int kRounds = 4;
    world.kovaDataDir();
    std::string error;
    ASSERT_TRUE(saveSessionManifest(test::kSavedSessionPath, largeSession(), &error)) << error;
    std::mt19937 random(static_cast<std::mt19937::result_type>(20261217 + GetParam()));  // fixed: a failure replays
    float previous = 1.0f;
    int restoredCount = 0;
    int newSaved = 0;
    for (int round = 1; round <= kRounds; ++round) {
        auto engine = startEngine();
        ASSERT_TRUE(engine->running());
        EXPECT_NE(engine->output().find("[Engine] Session manifest restored"), std::string::npos)
            << "round " << round << "\n" << engine->output();
        EXPECT_EQ(engine->output().find("[Engine] Session manifest ignored"), std::string::npos) << engine->output();
        restoredCount += engine->output().find("[Engine] Session manifest restored") != std::string::npos;
        const float gainDb = -static_cast<float>(round + kRounds * GetParam());
        const std::string reply = request(R"({"cmd":"setBusGain","busId":"bus-0","gainDb":)" + std::to_string(gainDb) + "}");
        ASSERT_NE(reply.find(R"(reply {"ok":true)"), std::string::npos) << reply;
        // The state worker saves 750 ms after the change; the kill lands before, during or after.
        // The last round of a group lands well after the save, so that each group reaches one.
        const int waitMs = round == kRounds ? 600 + kSlowdown * 2800 : 600 + kSlowdown * static_cast<int>(random() % 1400);
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        engine->kill(SIGKILL);
        engine->wait(10000);
        const float saved = savedBusGain();
        const float next = gainDbToLinear(gainDb);
        EXPECT_TRUE(std::fabs(saved - previous) < 1e-5f || std::fabs(saved - next) < 1e-5f)
            << "round " << round << ": " << saved << " is neither " << previous << " nor " << next;
        newSaved += std::fabs(saved - next) < 1e-5f;
        previous = saved;
    }
    EXPECT_EQ(restoredCount, kRounds);
    EXPECT_GT(newSaved, 0) << "no kill came after a save: the test did not reach the saves";
}

INSTANTIATE_TEST_SUITE_P(Groups, SessionProcessKills, testing::Values(0, 1, 2));

TEST_F(SessionProcess, TheDemoSessionPlaysCableZeroOnTheDeviceAndRecordsItBack) {
    test::writeFile(world.kovaDataDir() + "/engine_session.ndjson", test::readFile(test::sourceTreeDir() + "/scripts/demo_session.ndjson"));
    auto engine = startEngine();
    const std::string recorded = world.root() + "/take.wav";
    Child record(world, test::simTool("cable_tool"), {"record", "0", "--out", recorded, "--seconds", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const test::ChildResult play =
        runChild(world, test::simTool("cable_tool"), {"play", "0", "--tone", "440", "--seconds", "2"});
    EXPECT_EQ(play.exitCode, 0u) << play.out;
    const test::ChildResult recordResult = record.wait(30000);
    EXPECT_EQ(recordResult.exitCode, 0u) << recordResult.out;
    stopEngine(*engine);

    float loudestPlayed = 0.0f;
    std::u16string speakers(kSessionSpeakers.begin(), kSessionSpeakers.end());
    for (const as::PlayedChunk& chunk : as::playedAudio(speakers)) {
        for (float v : chunk.samples) loudestPlayed = std::max(loudestPlayed, std::fabs(v));
    }
    EXPECT_GT(loudestPlayed, 0.05f) << "the tone was not heard on the output device";
    sim::WavAudio take;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, take, error)) << error;
    float loudestRecorded = 0.0f;
    for (float v : take.samples) loudestRecorded = std::max(loudestRecorded, std::fabs(v));
    EXPECT_GT(loudestRecorded, 0.05f) << "the tone did not come back from cable 0";
}


// Requests whose effect the session manifest could not hold: each is refused, or kept in a form
// the manifest takes, so the session still saves and a later change survives a restart.
struct UnsaveableCase {
    const char* name;
    // The request's text, written to a file (some are longer than a command line takes).
    std::string (*request)();
    const char* replyHas;
};

std::string relativeHostedPath() {
    return R"({"cmd":"restoreChain","cable":0,"plugins":[{"format":"vst3","path":"plugins/Relative.vst3",)"
           R"("instanceId":"relative-1"}]})";
}

// 30 placeholders of 4096 parameters with 64-byte ids: within the restore's limits, beyond
// the manifest's 8 MiB.
std::string restoreBeyondTheManifest() {
    const std::string idStem(58, 'p');
    std::string text = R"({"cmd":"restoreChain","cable":0,"plugins":[)";
    for (int e = 0; e < 30; ++e) {
        text += (e ? "," : "") + std::string(R"({"typeId":"unknown_effect","instanceId":"big-)") + std::to_string(e) +
                R"(","params":{)";
        for (int k = 0; k < 4096; ++k) {
            const std::string number = std::to_string(100000 + k);
            text += (k ? ",\"" : "\"") + idStem + number + "\":0.5";
        }
        text += "}}";
    }
    return text + "]}";
}

std::string preservedLongClassId() {
    return R"({"cmd":"setChannelInstrument","cable":1,"format":"vst3","path":"C:\\Plugins\\Missing.vst3",)"
           R"("classUid":")" + std::string(300000, 'A') + R"(","preserveUnavailable":true})";
}

const UnsaveableCase kUnsaveableCases[] = {
    {"RelativeHostedPathIsKeptByItsIdentity", relativeHostedPath,
     R"x("instanceId":"relative-1","error":"invalid plugin path (absolute .vst3/.clap/.dll required)")x"},
    {"RestoreBeyondTheManifestIsRefused", restoreBeyondTheManifest,
     R"({"ok":false,"error":"restored chain cannot be saved in the session: the session would exceed the manifest's 8 MiB"})"},
    {"PreservedInstrumentWithALongClassIdIsRefused", preservedLongClassId,
     R"({"ok":false,"error":"instrument identity is too long"})"},
};

class UnsaveableSession : public SessionProcess, public testing::WithParamInterface<UnsaveableCase> {
protected:
    std::string requestFromFile(const std::string& text) {
        const std::string path = world.root() + "/request.json";
        test::writeFile(path, text);
        return runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request-file", path}).out;
    }
};

TEST_P(UnsaveableSession, TheSessionStillSavesAndALaterMuteSurvivesARestart) {
    SessionManifest seed = test::sessionOfTenCables();
    seed.cables[1].topology = 1;  // a MIDI channel playing the built-in instrument
    seed.cables[1].instrumentFormat = "builtin";
    world.kovaDataDir();  // makes the folder
    std::string error;
    ASSERT_TRUE(saveSessionManifest(test::kSavedSessionPath, seed, &error)) << error;
    auto engine = startEngine();
    const std::string reply = requestFromFile(GetParam().request());
    EXPECT_NE(reply.find(GetParam().replyHas), std::string::npos) << reply.substr(0, 2000);
    EXPECT_NE(request(R"({"cmd":"getSessionSnapshot"})").find(R"(reply {"ok":true)"), std::string::npos);
    EXPECT_NE(request(R"({"cmd":"setMute","cable":2,"mute":true})").find(R"(reply {"ok":true)"), std::string::npos);
    stopEngine(*engine);
    EXPECT_EQ(engine->output().find("Session manifest save failed"), std::string::npos) << engine->output();

    engine = startEngine();
    const std::string snapshot = request(R"({"cmd":"getSessionSnapshot"})");
    stopEngine(*engine);
    SessionManifest saved;
    ASSERT_EQ(loadSessionManifest(test::kSavedSessionPath, saved, &error), ManifestLoadStatus::Loaded) << error;
    EXPECT_TRUE(saved.cables[2].muted) << snapshot.substr(0, 2000);
    EXPECT_EQ(engine->output().find("Session manifest save failed"), std::string::npos) << engine->output();
    if (std::string(GetParam().name) == "RelativeHostedPathIsKeptByItsIdentity") {
        ASSERT_EQ(saved.plugins.size(), 1u);
        EXPECT_EQ(saved.plugins[0].instanceId, "relative-1");
        EXPECT_NE(snapshot.find("relative-1"), std::string::npos) << snapshot;
    } else {
        EXPECT_TRUE(saved.plugins.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsaveableSession, testing::ValuesIn(kUnsaveableCases),
                         [](const testing::TestParamInfo<UnsaveableCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova
