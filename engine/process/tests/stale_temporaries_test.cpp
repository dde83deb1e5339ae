// The start-up sweep of the temporaries that killed saves leave beside the engine's files.
#include "engine/process/persistence/stale_temporaries.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/manifest/latency_preference.h"
#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/clock.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace fs = std::filesystem;

// The platform clock as one 64-bit number, in the same 100-nanosecond units the sweep takes as its
// cut-off.
std::uint64_t fileTimeNow() {
    platform::FILETIME now{};
    platform::GetSystemTimeAsFileTime(&now);
    return platform::fileTimeValue(now);
}

// FILETIME counts steps of 100 nanoseconds, so one second is 10,000,000 of them.
constexpr std::uint64_t kSecond = 10000000ull;

TEST(StaleTemporaries, TheAtomicWritersNamesGiveTheirTarget) {
    struct Row {
        std::u16string name;
        std::u16string target;  // empty: not a temporary
    };
    // A temporary is its target's name, then ".tmp." in small letters, then three dot-separated
    // runs of digits. The second row ends in the largest unsigned 64-bit value, so a field that
    // wide must still match. Two fields, an empty third, a letter or a minus sign give an empty
    // target.
    const std::vector<Row> rows = {
        {u"engine_session.ndjson.tmp.4242.17.3", u"engine_session.ndjson"},
        {u"chain0_ab.bin.bak.tmp.1.2.18446744073709551615", u"chain0_ab.bin.bak"},
        {u"x.tmp.0.0.0", u"x"},
        {u"engine_session.ndjson", u""},
        {u"engine_session.ndjson.tmp", u""},
        {u"engine_session.ndjson.tmp.1.2", u""},
        {u"engine_session.ndjson.tmp.1.2.", u""},
        {u"engine_session.ndjson.tmp.1.2.x", u""},
        {u"engine_session.ndjson.tmp.-1.2.3", u""},
        {u"engine_session.ndjson.TMP.1.2.3", u""},
        {u"engine_session.ndjson.tmpx.1.2.3", u""},
        {u"routing_manifest.json.tmp", u""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(std::u16string(atomicTemporaryTarget(row.name)), row.target)
            << std::string(row.name.begin(), row.name.end());
    }
}

TEST(StaleTemporaries, OnlyTheEnginesOwnFileNames) {
    // The two predicates must not overlap: a name accepted for the data folder is refused for the
    // state folder, and the other way round in the next loop.
    for (const char16_t* name : {u"engine_session.ndjson", u"engine_session.ndjson.bak", u"preferred_output.txt",
                                 u"preferred_output.txt.bak", u"audio_latency.txt", u"default_endpoint_policy.bin",
                                 u"default_endpoint_policy.bin.bak", u"plugin_scan_cache.json", u"engine-fault.json"}) {
        EXPECT_TRUE(isOwnedDataFileName(name));
        EXPECT_FALSE(isOwnedHostedStateFileName(name));
    }
    for (const char16_t* name : {u"cable3_sha256_0123abcdef.bin", u"chain0_inst0011223344556677_8899aabbccddeeff.bin",
                                 u"chain1_pos2_00ff.bin", u"cable0_00ff.bin.bak"}) {
        EXPECT_TRUE(isOwnedHostedStateFileName(name));
        EXPECT_FALSE(isOwnedDataFileName(name));
    }
    // Near misses that neither folder may claim: different capitals, no number after "cable", a
    // quarantine suffix, an unknown prefix, a space, and a doubled ".bak".
    for (const char16_t* name : {u"", u"notes.txt", u"engine.log", u"routing_manifest.json", u"Engine_Session.ndjson",
                                 u"cable.bin", u"cable0.bin.quarantine.5", u"other0.bin", u"cable0 x.bin", u"chain0.bin.bak.bak"}) {
        EXPECT_FALSE(isOwnedDataFileName(name));
        EXPECT_FALSE(isOwnedHostedStateFileName(name));
    }
}

// Gives the tests host paths into the simulated world's data folder and its state subfolder. Files
// are planted and counted through these paths, while the sweep is handed the Windows paths of the
// same folders.
class StaleTemporariesSweep : public test::SimWorldTest {
protected:
    std::string data() const { return world.kovaDataDir(); }
    // Creates the folder as a side effect. Some tests call it just for that, and the linked-folder
    // test avoids it because a real folder would stand where its link has to go.
    std::string state() const {
        fs::create_directories(data() + "/instr_state");
        return data() + "/instr_state";
    }
    static void put(const std::string& path, const std::string& text = "x") {
        fs::create_directories(fs::path(path).parent_path());
        test::writeFile(path, text);
    }
    // The temporaries left in both folders.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const std::string& folder : {data(), state()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                // Looser than the sweep's own rule on purpose of counting: folders, links and
                // malformed names containing ".tmp." are listed too, so the tests can see that
                // they were spared.
                if (name.find(".tmp.") != std::string::npos) found.push_back(name);
            }
        }
        return found;
    }
    static std::u16string windows(const char* path) { return std::u16string(path, path + std::char_traits<char>::length(path)); }
};

TEST_F(StaleTemporariesSweep, RemovesOldTemporariesOfOwnedFilesOnly) {
    const std::u16string dataFolder = u"C:\\Users\\user\\AppData\\Local\\KOVA";
    const std::u16string stateFolder = dataFolder + u"\\instr_state";
    put(data() + "/engine_session.ndjson", "keep");
    put(data() + "/engine_session.ndjson.tmp.10.11.1");
    put(data() + "/plugin_scan_cache.json.tmp.10.12.2");
    put(data() + "/engine_session.ndjson.bak.tmp.10.11.3");
    put(data() + "/notes.txt.tmp.10.11.4");                     // not the engine's file
    put(data() + "/engine_session.ndjson.tmp.10.11");           // not the writer's name
    put(data() + "/cable0_00ff.bin.tmp.10.11.5");               // a state file's name, in the wrong folder
    put(state() + "/cable0_00ff.bin.tmp.10.11.6");
    put(state() + "/chain2_sha256_ab.bin.bak.tmp.10.11.7");
    put(state() + "/engine_session.ndjson.tmp.10.11.8");        // a data file's name, in the wrong folder
    fs::create_directories(data() + "/audio_latency.txt.tmp.1.2.3");  // a folder
    put(world.root() + "/outside/precious");
    // The name is that of an owned file's temporary, so being a link is the only thing that sets
    // it apart from those removed.
    fs::create_symlink(world.root() + "/outside/precious", data() + "/preferred_output.txt.tmp.1.2.3");
    // Written after this run started: another writer's, not a leftover.
    put(data() + "/engine-fault.json.tmp.10.11.9");
    // The cut-off lies 60 seconds ahead, so the files just written count as older than the run.
    // The fault file is then dated an hour ahead, which puts it past the cut-off.
    const std::uint64_t runStart = fileTimeNow() + 60 * kSecond;
    fs::last_write_time(data() + "/engine-fault.json.tmp.10.11.9", fs::file_time_type::clock::now() + std::chrono::hours(1));

    // The three are the temporaries of the session file, of its ".bak" and of the plugin scan
    // cache. The state folder's two are the cable0 file and the chain2 backup.
    EXPECT_EQ(removeStaleTemporariesIn(dataFolder, isOwnedDataFileName, runStart), 3u);
    EXPECT_EQ(removeStaleTemporariesIn(stateFolder, isOwnedHostedStateFileName, runStart), 2u);
    std::vector<std::string> left = temporaries();
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"audio_latency.txt.tmp.1.2.3", "cable0_00ff.bin.tmp.10.11.5",
                                               "engine-fault.json.tmp.10.11.9", "engine_session.ndjson.tmp.10.11",
                                               "engine_session.ndjson.tmp.10.11.8", "notes.txt.tmp.10.11.4",
                                               "preferred_output.txt.tmp.1.2.3"}));
    EXPECT_EQ(test::readFile(data() + "/engine_session.ndjson"), "keep");
    EXPECT_TRUE(fs::is_symlink(data() + "/preferred_output.txt.tmp.1.2.3"));
    EXPECT_TRUE(fs::exists(world.root() + "/outside/precious"));
}

TEST_F(StaleTemporariesSweep, NeverThroughALinkedFolder) {
    put(world.root() + "/drives/c/Elsewhere/plugin_scan_cache.json.tmp.1.2.3");
    put(world.root() + "/drives/c/Elsewhere/cable0_00ff.bin.tmp.1.2.3");
    // The linked folder holds a temporary with a valid state file name, so a sweep that followed
    // the link would return 1 here.
    fs::create_symlink(world.root() + "/drives/c/Elsewhere", data() + "/instr_state");
    const std::uint64_t later = fileTimeNow() + 60 * kSecond;
    EXPECT_EQ(removeStaleTemporariesIn(u"C:\\Users\\user\\AppData\\Local\\KOVA\\instr_state", isOwnedHostedStateFileName, later), 0u);
    // This folder is reached by its own name, not through the link, but with no predicate to claim
    // a file nothing may be removed.
    EXPECT_EQ(removeStaleTemporariesIn(u"C:\\Elsewhere", nullptr, later), 0u);
    EXPECT_TRUE(fs::exists(world.root() + "/drives/c/Elsewhere/cable0_00ff.bin.tmp.1.2.3"));

    // The whole data folder a link: neither it nor its state folder is swept.
    const std::string local = world.hostPath("C:\\Users\\user\\AppData\\Local");
    // Frees the name for the new link. remove_all deletes the instr_state link itself without
    // following it.
    fs::remove_all(local + "/KOVA");
    put(world.root() + "/drives/c/Other/engine_session.ndjson.tmp.1.2.3");
    fs::create_symlink(world.root() + "/drives/c/Other", local + "/KOVA");
    EXPECT_EQ(removeStaleTemporaries(later), 0u);
    EXPECT_TRUE(fs::exists(world.root() + "/drives/c/Other/engine_session.ndjson.tmp.1.2.3"));
}

// Saves of every kind the engine makes in both folders, over and over, until killed.
[[noreturn]] void saveForever(int readyFd) {
    // Runs in the forked child and leaves only by a signal or _exit, which skips the exit handlers
    // and buffered output copied from the test process. Codes 3 to 6 tell which step failed.
    const std::u16string manifestPath = sessionManifestPath();
    const std::u16string statePath = u"C:\\Users\\user\\AppData\\Local\\KOVA\\instr_state\\chain0_sha256_ab.bin";
    for (std::uint32_t generation = 1;; ++generation) {
        SessionManifest manifest;
        // The remainders make successive saves differ in content and length: generation 4 writes
        // an identity of 3004 characters, generation 5 one of 3000.
        manifest.monitorBus = static_cast<std::int32_t>(generation % 10);
        manifest.buses.push_back({"bus-" + std::to_string(generation % 10), 1.0f, false, "", true});
        SessionManifestPlugin plugin;
        plugin.cable = 0;
        plugin.instanceId = "fx-1";
        plugin.identity = std::string(3000 + generation % 5, 'a');
        plugin.params.push_back({"generation", static_cast<float>(generation)});
        manifest.plugins.push_back(plugin);
        if (!saveSessionManifest(manifestPath, manifest, nullptr)) _exit(3);
        if (!writeHostedStateFile(statePath, "vst3:uid:FX", "fx-1", std::string(60000 + generation % 7, 's'), nullptr))
            _exit(4);
        if (!saveLatencyPreference({generation % 200, true})) _exit(5);
        // By the second generation all three files exist and have been replaced once, so the kill
        // lands among saves over existing files.
        if (generation == 2) {
            const char ready = 1;
            if (write(readyFd, &ready, 1) != 1) _exit(6);
        }
    }
}

// Kills the saver in the middle of its saves 50 times.
void killDuringSaves() {
    // The fixed seed repeats the same delays on each run, though where a kill lands within a save
    // still depends on scheduling.
    std::mt19937 random(20261219);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    for (int round = 0; round < 50; ++round) {
        int pipeFds[2];
        // A failed ASSERT returns from this function only, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            saveForever(pipeFds[1]);
        }
        // With the parent's copy of the write end closed, a child that dies early makes the read
        // return 0 instead of blocking forever.
        close(pipeFds[1]);
        char ready = 0;
        ASSERT_EQ(read(pipeFds[0], &ready, 1), 1) << "the saver did not get through two saves";
        close(pipeFds[0]);
        usleep(static_cast<useconds_t>(delayUs(random)));
        // SIGKILL cannot be caught, so the child gets no chance to clean up a temporary it has
        // open.
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Reaping the child here means no two savers overlap, and none is still writing when the
        // caller counts what is left.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped on its own: " << WEXITSTATUS(status);
    }
}

TEST_F(StaleTemporariesSweep, FiftyKillsDuringSavesLeaveNoTemporaryAfterTheSweep) {
    state();
    ASSERT_NO_FATAL_FAILURE(killDuringSaves());
    const std::size_t left = temporaries().size();
    // One second ahead of now puts the files just left behind before the cut-off. The sweep must
    // report exactly the number counted, whatever the kills happened to leave.
    EXPECT_EQ(removeStaleTemporaries(fileTimeNow() + kSecond), left);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(data() + "/engine_session.ndjson"));
    EXPECT_TRUE(fs::exists(state() + "/chain0_sha256_ab.bin"));
}

// The real engine program after the kills: it sweeps as it starts, before it saves anything.
TEST_F(StaleTemporariesSweep, TheEngineSweepsAsItStarts) {
    state();
    ASSERT_NO_FATAL_FAILURE(killDuringSaves());
    // Counted before the engine starts, since its own log line must give the same number.
    const std::size_t left = temporaries().size();
    ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{sweep-speakers}"));
    test::Child driver(world, test::simTool("cable_driver"), {});
    ASSERT_TRUE(driver.waitForOutput("ready", 10000)) << driver.output();
    test::ChildOptions options;
    // Standard input stays open so that the newline written further down can stop the engine.
    options.closeStdin = false;
    test::Child engine(world, test::installEngine(world, test::devEngine()), {"--console"}, options);
    ASSERT_TRUE(engine.waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine.output();
    const std::string line = "[Engine] Removed " + std::to_string(left) + " stale temporary file(s)";
    EXPECT_NE(engine.output().find(line), std::string::npos) << engine.output();
    // Compares positions in the output: the sweep's line has to come before the running message.
    EXPECT_LT(engine.output().find(line), engine.output().find("Engine running")) << engine.output();
    engine.writeStdin("\n");
    EXPECT_TRUE(engine.wait(30000).exited);
    // Checked after the engine has exited, so a temporary left by its own saves would fail the
    // test as well.
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kova
