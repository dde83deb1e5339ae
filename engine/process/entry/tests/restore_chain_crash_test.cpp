// The real engine program killed at random moments while it restores a whole effect chain
// over the pipe: after every kill the saved session names exactly the old chain or the new
// one, and every effect state file it names is whole or absent. The engine program can
// host only built-in effects, and they write no state files, so today that last check
// only guards against stray files; it bites once a hosted effect can run there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/hosted_state/hosted_state_names.h"
#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/files/file_system.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

namespace p = kova::platform;

const std::string kCrashSpeakers = "{0.0.0.00000000}.{crash-speakers}";
constexpr std::uint32_t kCable = 1;
constexpr int kChainLength = 40;

// One of two chains the rounds alternate between, as (instance id, type id) in order.
std::vector<std::pair<std::string, std::string>> chainOf(int which) {
    std::vector<std::pair<std::string, std::string>> chain;
    for (int i = 0; i < kChainLength; ++i) {
        chain.emplace_back((which == 0 ? "a-" : "b-") + std::to_string(i), which == 0 ? "gate" : "compressor");
    }
    return chain;
}

std::string restoreRequest(int which) {
    std::string plugins;
    for (const auto& [instanceId, typeId] : chainOf(which)) {
        if (!plugins.empty()) plugins += ',';
        plugins += R"({"typeId":")" + typeId + R"(","instanceId":")" + instanceId + R"(","enabled":false})";
    }
    return R"({"cmd":"restoreChain","cable":)" + std::to_string(kCable) + R"(,"plugins":[)" + plugins + "]}";
}

SessionManifest seedSession() {
    SessionManifest manifest = test::sessionOfTenCables();
    std::uint32_t position = 0;
    for (const auto& [instanceId, typeId] : chainOf(0)) {
        SessionManifestPlugin plugin;
        plugin.cable = kCable;
        plugin.position = position++;
        plugin.instanceId = instanceId;
        plugin.identity = typeId;
        plugin.enabled = false;
        manifest.plugins.push_back(plugin);
    }
    return manifest;
}

std::vector<std::pair<std::string, std::string>> chainIn(const SessionManifest& manifest) {
    std::vector<SessionManifestPlugin> plugins;
    for (const SessionManifestPlugin& plugin : manifest.plugins) {
        if (plugin.cable == kCable) plugins.push_back(plugin);
    }
    std::sort(plugins.begin(), plugins.end(),
              [](const SessionManifestPlugin& a, const SessionManifestPlugin& b) { return a.position < b.position; });
    std::vector<std::pair<std::string, std::string>> chain;
    for (const SessionManifestPlugin& plugin : plugins) chain.emplace_back(plugin.instanceId, plugin.identity);
    return chain;
}

// The saved chain of the cable in position order; also checks every state file it names.
std::vector<std::pair<std::string, std::string>> savedChain() {
    SessionManifest manifest;
    std::string error;
    EXPECT_EQ(loadSessionManifest(test::kSavedSessionPath, manifest, &error), ManifestLoadStatus::Loaded) << error;
    for (const SessionManifestPlugin& plugin : manifest.plugins) {
        if (plugin.cable != kCable) continue;
        const std::u16string state = hostedStatePath(chainStateFileName(kCable, plugin.instanceId, plugin.identity));
        if (p::GetFileAttributesW(state.c_str()) == p::INVALID_FILE_ATTRIBUTES) continue;
        std::vector<std::uint8_t> chunk;
        StateReadKind kind{};
        EXPECT_TRUE(readHostedStateFile(state, plugin.identity, plugin.path, chunk, &error, &kind))
            << plugin.instanceId << ": " << error;
    }
    return chainIn(manifest);
}

// Polls the saved session until it names the chain; false after the timeout.
bool waitForSavedChain(int which, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        SessionManifest manifest;
        std::string error;
        if (loadSessionManifest(test::kSavedSessionPath, manifest, &error) == ManifestLoadStatus::Loaded &&
            chainIn(manifest) == chainOf(which)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class RestoreChainCrash : public test::EngineProcessTest {
protected:
    RestoreChainCrash() : EngineProcessTest(kCrashSpeakers) {}
};

TEST_F(RestoreChainCrash, EveryRestartFindsTheOldOrTheNewChainWhole) {
    world.kovaDataDir();
    std::string error;
    ASSERT_TRUE(saveSessionManifest(test::kSavedSessionPath, seedSession(), &error)) << error;
    std::mt19937 random(20261217);  // fixed: a failure replays
    int saved = 0;  // which chain the manifest holds
    // Round 0 measures how long a restore takes to reach the saved session on this machine (a
    // sanitizer build is many times slower); the kills of the later rounds land at random
    // within 1.5 times that, so they fall before, during and after the restore and its save.
    std::chrono::milliseconds window{0};
    for (int round = 0; round <= 10; ++round) {
        auto engine = startEngine();
        ASSERT_NE(engine->output().find("Engine running. Press Enter to stop...\n"), std::string::npos) << engine->output();
        EXPECT_NE(engine->output().find("[Engine] Session manifest restored"), std::string::npos)
            << "round " << round << "\n" << engine->output();

        const int next = 1 - saved;
        ChildOptions clientOptions;
        clientOptions.closeStdin = false;
        const auto sent = std::chrono::steady_clock::now();
        auto client = std::make_unique<Child>(world, test::simTool("pipe_client"),
                                              std::vector<std::string>{test::kEnginePipe, "--request", restoreRequest(next)},
                                              clientOptions);
        if (round == 0) {
            ASSERT_TRUE(waitForSavedChain(next, std::chrono::seconds(60)))
                << "the restored chain never reached the saved session\n" << engine->output();
            window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent) * 3 / 2;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % (static_cast<std::uint64_t>(window.count()) + 1)));
        }
        engine->kill(SIGKILL);
        engine->wait(10000);
        client->wait(20000);

        const auto chain = savedChain();
        const bool isOld = chain == chainOf(saved);
        const bool isNew = chain == chainOf(next);
        EXPECT_TRUE(isOld || isNew) << "round " << round << ": the saved chain is neither the old nor the new one ("
                                    << chain.size() << " entries)";
        if (isNew) saved = next;
    }
}

}  // namespace
}  // namespace kova
