// A process killed at random moments while it saves the session manifest and a hosted state
// file: after every kill, what is on disk still reads as one whole generation, old or new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/manifest/session_manifest.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

// Generation g of the session: monitor bus g % 10 and a chunk that names g; both grow and
// shrink with g so that torn writes would show as wrong lengths.
SessionManifest sessionOf(std::uint32_t generation) {
    SessionManifest manifest;
    manifest.monitorBus = static_cast<std::int32_t>(generation % 10);
    manifest.buses.push_back({"bus-" + std::to_string(generation % 10), 1.0f, false, "", true});
    // Gives one to seven plugins, never none, because the test reads the generation back from the
    // first one. From generation 6 to 7 the count drops from seven to one, so leftovers of the
    // longer file would show.
    for (std::uint32_t i = 0; i < generation % 7 + 1; ++i) {
        SessionManifestPlugin plugin;
        plugin.cable = 0;
        plugin.position = i;
        plugin.instanceId = "fx-" + std::to_string(i);
        plugin.identity = std::string(1000 + 500 * (generation % 5), 'a');
        // A float holds whole numbers exactly up to 16777216, far more saves than a child can make
        // before it is killed.
        plugin.params.push_back({"generation", static_cast<float>(generation)});
        manifest.plugins.push_back(plugin);
    }
    return manifest;
}

std::string chunkOf(std::uint32_t generation) {
    // The prefix is 11 characters long, which the test relies on to find the number. The x run is
    // 20000 to 80000 bytes and also marks where the number ends.
    return "generation " + std::to_string(generation) + std::string(20000 * (generation % 4 + 1), 'x');
}

// Runs in the forked child until it is killed. It leaves through _exit so that the copied test
// framework runs no exit handlers or buffer flushes, and codes 3, 4 and 5 tell which step failed.
[[noreturn]] void saveForever(const std::u16string& manifestPath, const std::u16string& statePath, int readyFd) {
    for (std::uint32_t generation = 1;; ++generation) {
        if (!saveSessionManifest(manifestPath, sessionOf(generation), nullptr)) _exit(3);
        if (!writeHostedStateFile(statePath, "vst3:uid:FX", "fx-1", chunkOf(generation), nullptr)) _exit(4);
        // The byte is sent once, after both files have been saved, so the parent never kills a
        // child before there is something to load.
        if (generation == 1) {
            const char ready = 1;
            if (write(readyFd, &ready, 1) != 1) _exit(5);
        }
    }
}

class PersistenceCrash : public test::SimWorldTest {};

TEST_F(PersistenceCrash, KilledMidSaveAlwaysLeavesAWholeGeneration) {
    const std::u16string manifestPath = sessionManifestPath();
    const std::u16string statePath = u"C:\\Users\\user\\AppData\\Local\\KOVA\\chain0_fx.bin";
    ASSERT_FALSE(manifestPath.empty());
    // The fixed seed repeats the same delays on each run, though scheduling still changes where
    // the kill lands.
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delayUs(0, 40000);
    // The files stay between rounds, so generation 1 of a new child replaces a later generation of
    // the one before.
    for (int round = 0; round < 40; ++round) {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            saveForever(manifestPath, statePath, pipeFds[1]);
        }
        // With the parent's copy of the write end closed, a child that dies early makes the read
        // return 0 instead of blocking forever.
        close(pipeFds[1]);
        char ready = 0;
        ASSERT_EQ(read(pipeFds[0], &ready, 1), 1) << "the saver did not get through one save";
        close(pipeFds[0]);
        usleep(static_cast<useconds_t>(delayUs(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting also makes sure the child is gone before the files are read.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped on its own: " << WEXITSTATUS(status);

        SessionManifest loaded;
        std::string error;
        ASSERT_EQ(loadSessionManifest(manifestPath, loaded, &error), ManifestLoadStatus::Loaded)
            << "round " << round << ": " << error;
        ASSERT_FALSE(loaded.plugins.empty());
        const auto generation = static_cast<std::uint32_t>(loaded.plugins[0].params[0].value);
        // The generation read from the file is used to rebuild the whole session, so a mix of two
        // generations would differ somewhere in the serialized text.
        EXPECT_EQ(serializeSessionManifest(loaded), serializeSessionManifest(sessionOf(generation))) << round;

        std::vector<std::uint8_t> chunk;
        StateReadKind kind = StateReadKind::Invalid;
        ASSERT_TRUE(readHostedStateFile(statePath, "vst3:uid:FX", "fx-1", chunk, &error, &kind))
            << "round " << round << ": " << error;
        const std::string text(chunk.begin(), chunk.end());
        // Skips the 11-character prefix, and stoul stops at the first x. This number is not
        // compared with the manifest's, because a kill between the two saves leaves the state file
        // one generation behind.
        const auto stateGeneration = static_cast<std::uint32_t>(std::stoul(text.substr(11)));
        EXPECT_EQ(text, chunkOf(stateGeneration)) << round;
    }
}

}  // namespace
}  // namespace kova
