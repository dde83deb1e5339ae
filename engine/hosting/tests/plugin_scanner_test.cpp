/*
 * Runs whole plugin scans against a simulated plugin folder with real child processes, and checks
 * the published list, the progress, the log and the cache and marker left on disk. A shell script
 * takes the place of the probe child: it notes each module it is given in a text file, then acts
 * by the module's name, so a test can tell a probed module from one served by the cache.
 * Constructing a scanner starts the scan and destroying it cancels or joins it. The cache on disk
 * is therefore examined only after the scanner's scope has closed.
 */
#include "engine/hosting/scan/plugin_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/hosting/scan/plugin_files.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "engine/hosting/scan/probe_result.h"
#include "engine/hosting/scan/quarantine.h"
#include "engine/hosting/tests/plugin_tree.h"
#include "engine/hosting/tests/scripted_probe_child.h"
#include "kova/platform/processes/environment.h"
#include "tests/support/installed_engine.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

using test::kClapRoot;
using test::kVst3Root;

// Turns an encoded probe result into text that the shell's printf writes back as the same bytes.
// Every byte becomes an octal escape, so zero bytes and quotes can stand inside the script's
// single-quoted strings.
std::string printfImage(ProbeStatus status, const std::vector<ProbeDescriptor>& classes) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(encodeProbeResult(static_cast<std::uint32_t>(status), classes, bytes));
    std::string escaped;
    // Always three digits: 200 gives 200 / 64 = 3, 200 / 8 % 8 = 1 and 200 % 8 = 0, so \310, and 0
    // gives \000.
    for (std::uint8_t b : bytes) escaped += "\\" + std::to_string(b / 64) + std::to_string(b / 8 % 8) + std::to_string(b % 8);
    return escaped;
}

ProbeDescriptor descriptor(const std::string& uid) { return ProbeDescriptor{uid, uid, "Maker", "", false}; }

// Scans with real probe children: the engine itself, behind a script that counts every probe
// and plays the misbehaving child for modules named so (crash, hang, set classes, none).
class PluginScannerTest : public test::SimWorldTest {
protected:
    // The engine is installed before the script is written, because the script's last branch
    // contains its path. TEMP must name an existing folder, since starting a probe creates a
    // temporary file there.
    void SetUp() override {
        engine = test::installEngine(world, test::devEngine());
        std::filesystem::create_directories(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"));
        ASSERT_TRUE(platform::SetEnvironmentVariableW(u"TEMP", u"C:\\Users\\user\\AppData\\Local\\Temp"));
        writeScript();
        settings.program = u"C:\\bin\\probe-child";
    }
    // TEMP belongs to the whole test process, so it is removed again for the tests that follow.
    void TearDown() override { platform::SetEnvironmentVariableW(u"TEMP", nullptr); }

    void writeScript() {
        const std::string script = world.hostPath("C:\\bin\\probe-child");
        std::filesystem::create_directories(std::filesystem::path(script).parent_path());
        const std::string drive = world.hostPath("C:\\");
        // The third argument is the module path. It is appended to the count file before the case
        // is chosen, so a child that crashes or hangs is counted too. The patterns are tried from
        // top to bottom against the full path, and a module that matches none is handed to the
        // real engine with the same arguments; exec makes the engine's exit status the child's
        // own.
        test::writeFile(script,
                        test::scriptedProbeChildHead(drive) +
                            "printf '%s\\n' \"$3\" >> '" + countFile() + "'\ncase \"$3\" in\n" +
                            "  *Crash*) kill -SEGV $$ ;;\n  *Hang*) sleep 60 ;;\n" +
                            "  *Empty*) printf '" + printfImage(ProbeStatus::NoClasses, {}) + "' > \"$result\" ;;\n" +
                            "  *Alpha*) printf '" + printfImage(ProbeStatus::ClassesFound, {descriptor("A1"), descriptor("A2")}) +
                            "' > \"$result\" ;;\n" +
                            "  *Beta*) printf '" + printfImage(ProbeStatus::ClassesFound, {descriptor("B1")}) + "' > \"$result\" ;;\n" +
                            "  *Gamma*) printf '" +
                            printfImage(ProbeStatus::ClassesFound, {descriptor("C1"), descriptor("C2"), descriptor("C3")}) +
                            "' > \"$result\" ;;\n" + "  *) exec '" + engine + "' \"$@\" ;;\nesac\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string countFile() const { return world.root() + "/probes.txt"; }
    // The module paths probed so far, one a line.
    std::vector<std::string> probes() const {
        std::vector<std::string> out;
        const std::string text = test::readFile(countFile());
        std::size_t at = 0;
        // Only text that ends in a line break counts, so a line still being written by a running
        // child is not returned half finished.
        for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
        return out;
    }
    // Tests the condition before the clock, so one that already holds succeeds at once. On a
    // timeout it returns false and leaves the failure to the caller.
    static bool waitFor(const std::function<bool()>& condition, int seconds = 120) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // One whole scan, as at an engine start: the list it published and what it logged.
    std::vector<PluginScanEntry> scanOnce(std::string* log = nullptr) {
        // Capturing has to begin before the scanner exists, as its constructor already starts the
        // scan, and it ends only after the destructor, so messages from the final cache write are
        // included.
        if (log) testing::internal::CaptureStdout();
        std::vector<PluginScanEntry> list;
        {
            PluginScanner scanner(settings);
            // ASSERT_TRUE cannot be used in a function that returns a value; with EXPECT_TRUE the
            // capture is also ended after a timeout.
            EXPECT_TRUE(waitFor([&] { return scanner.copyProgress().done; }));
            list = scanner.copyEntries();
        }  // joined: the cache is written
        if (log) *log = testing::internal::GetCapturedStdout();
        return list;
    }
    static std::vector<std::string> names(const std::vector<PluginScanEntry>& list) {
        std::vector<std::string> out;
        for (const PluginScanEntry& e : list) out.push_back(e.name);
        return out;
    }

    std::string engine;
    ProbeRunSettings settings;
};

// Having nothing to scan still counts as a finished scan: the progress ends at 1 and an empty list
// is saved.
TEST_F(PluginScannerTest, NoFoldersGiveAnEmptyListAndAnEmptyCache) {
    {
        PluginScanner scanner(settings);
        ASSERT_TRUE(waitFor([&] { return scanner.copyProgress().done; }));
        EXPECT_TRUE(scanner.copyEntries().empty());
        const PluginScanProgress progress = scanner.copyProgress();
        EXPECT_EQ(progress.fraction, 1.0f);
        EXPECT_EQ(progress.current, "");
        EXPECT_EQ(progress.scanned, 0u);
    }
    EXPECT_EQ(test::readFile(test::cacheFile(world)), R"({"version":6,"plugins":[]})");
}

TEST_F(PluginScannerTest, AProbeThatCannotStartIsSaidOnceAScan) {
    test::putFile(world, kClapRoot + "\\Alpha.clap", "x");
    test::putFile(world, kClapRoot + "\\Beta.clap", "x");
    // TEMP still names the folder, so creating the temporary file fails for both modules before a
    // child can start.
    std::filesystem::remove(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"));
    testing::internal::CaptureStdout();
    std::vector<PluginScanEntry> entries;
    {
        PluginScanner scanner(settings);
        const bool done = waitFor([&] { return scanner.copyProgress().done; });
        entries = scanner.copyEntries();
        if (!done) ADD_FAILURE() << "the scan did not end";
    }
    const std::string log = testing::internal::GetCapturedStdout();
    std::size_t count = 0;
    // Both probes fail, but the message may appear only once, and it names Alpha, the first
    // module. Both modules stay in the list as not probed.
    for (std::size_t at = log.find("cannot start a probe child"); at != std::string::npos;
         at = log.find("cannot start a probe child", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << log;
    EXPECT_NE(log.find("Alpha.clap: GetTempFileNameW failed (Win32 error 267)"), std::string::npos) << log;
    ASSERT_EQ(entries.size(), 2u);
    for (const PluginScanEntry& entry : entries) EXPECT_FALSE(entry.probed) << entry.path;
    EXPECT_TRUE(probes().empty()) << "no child ran";
}

TEST_F(PluginScannerTest, ARescanDuringAScanIsRefusedAndDestructionCancelsTheProbe) {
    test::putFile(world, kClapRoot + "\\Hang.clap", "x");
    const auto started = std::chrono::steady_clock::now();
    {
        PluginScanner scanner(settings);
        // The constructor's own scan is still running here, so a second one is refused.
        EXPECT_FALSE(scanner.startScan());
        // Once the child has written its line it sleeps for 60 seconds, which holds the scan in
        // mid-probe while the progress is read.
        ASSERT_TRUE(waitFor([&] { return probes().size() == 1; }));
        EXPECT_FALSE(scanner.startScan());
        const PluginScanProgress progress = scanner.copyProgress();
        EXPECT_FALSE(progress.done);
        EXPECT_EQ(progress.fraction, 0.0f);
        EXPECT_EQ(progress.current, "Hang");
        EXPECT_EQ(progress.scanned, 2u);
    }
    // Far less than the child's 60 seconds of sleep, so the destructor cannot have waited for it
    // to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "the probe was cancelled";
    EXPECT_FALSE(test::fileExists(test::cacheFile(world))) << "a cancelled scan without quarantine writes nothing";
}

TEST_F(PluginScannerTest, ClassEntriesReplaceTheirModuleAndFurtherClassesFollowTheList) {
    test::putFile(world, kClapRoot + "\\Alpha.clap", "x");
    test::putFile(world, kClapRoot + "\\Beta.clap", "x");
    test::putFile(world, kClapRoot + "\\Gamma.clap", "x");
    std::vector<float> fractions;
    std::vector<PluginScanEntry> list;
    {
        PluginScanner scanner(settings);
        while (!scanner.copyProgress().done) {
            fractions.push_back(scanner.copyProgress().fraction);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        list = scanner.copyEntries();
    }
    // The first class of each module takes the module's place, giving A1, B1, C1; the remaining
    // classes follow in module order, giving A2, C2, C3.
    EXPECT_EQ(names(list), (std::vector<std::string>{"A1", "B1", "C1", "A2", "C2", "C3"}));
    for (const PluginScanEntry& e : list) {
        EXPECT_TRUE(e.probed);
        // The class hash at the end keeps the ids of several classes from one module apart.
        EXPECT_EQ(e.id, "clap:" + pluginModuleKey(e.path) + ":" + fnv1a64Hex(e.classUid));
        EXPECT_EQ(e.vendor, "Maker");
    }
    // A negative fraction may be followed by anything, but from the first value of 0 or more the
    // progress must not fall.
    for (std::size_t i = 1; i < fractions.size(); ++i) {
        if (fractions[i - 1] >= 0.0f) {
            EXPECT_GE(fractions[i], fractions[i - 1]) << i;
        }
    }
    EXPECT_EQ(probes().size(), 3u);
    EXPECT_EQ(names(scanOnce()), names(list)) << "from the cache";
    EXPECT_EQ(probes().size(), 3u);
}

TEST_F(PluginScannerTest, AHungModuleIsQuarantinedUntilItsBinaryChanges) {
    // The child sleeps for 60 seconds, so a budget of 1.5 seconds makes the probe time out.
    settings.budgetMs = 1500;
    test::putFile(world, kClapRoot + "\\Hang.clap", "x");
    test::putFile(world, kClapRoot + "\\Empty.clap", "x");
    std::string log;
    std::vector<PluginScanEntry> list = scanOnce(&log);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "Hang");
    EXPECT_TRUE(list[1].blacklisted);
    EXPECT_FALSE(list[1].probed);
    EXPECT_EQ(list[1].classUid, "");
    EXPECT_NE(log.find("[PluginScanner] child probe timeout \xE2\x80\x94 quarantining: " + kClapRoot +
                       "\\Hang.clap (exit=0x00000000)"),
              std::string::npos)
        << log;
    EXPECT_FALSE(list[0].probed) << "no classes";
    EXPECT_TRUE(isPluginQuarantined(kClapRoot + "\\Hang.clap"));
    EXPECT_EQ(probes().size(), 2u);

    list = scanOnce(&log);
    EXPECT_NE(log.find("[PluginScanner] skipping blacklisted module: " + kClapRoot + "\\Hang.clap"), std::string::npos)
        << log;
    // Two probes in the first scan and one in the second. A module without classes is neither
    // quarantined nor marked as probed, so each scan tries it again.
    EXPECT_EQ(probes(), (std::vector<std::string>{kClapRoot + "\\Empty.clap", kClapRoot + "\\Hang.clap",
                                                  kClapRoot + "\\Empty.clap"}))
        << "the module without classes is probed again, the quarantined one is not";

    // New contents change the fingerprint and end the quarantine, so the third scan probes both
    // modules: 3 + 2 = 5.
    test::putFile(world, kClapRoot + "\\Hang.clap", "a new build");
    EXPECT_FALSE(isPluginQuarantined(kClapRoot + "\\Hang.clap"));
    scanOnce();
    EXPECT_EQ(probes().size(), 5u);
    EXPECT_EQ(probes().back(), kClapRoot + "\\Hang.clap");
}

TEST_F(PluginScannerTest, ACrashQuarantinesTheModuleEvenThroughALink) {
    test::putFile(world, "C:\\Elsewhere\\Crash.clap", "x");
    test::putLink(world, kClapRoot + "\\Crash.clap", "C:\\Elsewhere\\Crash.clap");
    std::string log;
    const std::vector<PluginScanEntry> list = scanOnce(&log);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].blacklisted);
    // The child kills itself with SIGSEGV, which the log reports as exit code 0xc0000005.
    EXPECT_NE(log.find("[PluginScanner] child probe crash \xE2\x80\x94 quarantining: " + kClapRoot +
                       "\\Crash.clap (exit=0xc0000005)"),
              std::string::npos)
        << log;
    // The linked module has no fingerprint; its quarantine still holds.
    EXPECT_TRUE(isPluginQuarantined(kClapRoot + "\\Crash.clap"));
    scanOnce();
    EXPECT_EQ(probes().size(), 1u);
}

TEST_F(PluginScannerTest, AMarkerInAnotherSpellingQuarantinesEveryEntryOfItsModule) {
    test::putFile(world, kClapRoot + "\\Alpha.clap", "x");
    test::putFile(world, kClapRoot + "\\Beta.clap", "x");
    ASSERT_EQ(scanOnce().size(), 3u);
    // The first scan cached A1, A2 and B1. This marker differs from Alpha's path in case and
    // slashes, yet has to replace both of Alpha's entries with a single quarantined one that has
    // no class, which leaves two in the list.
    test::writeFile(test::markerFile(world), "c:/program files/common files/clap/ALPHA.clap\r\n");
    std::string log;
    const std::vector<PluginScanEntry> list = scanOnce(&log);
    EXPECT_NE(log.find("[PluginScanner] migrating prior probe crash quarantine: c:/program files/common files/clap/ALPHA.clap"),
              std::string::npos)
        << log;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, kClapRoot + "\\Alpha.clap");
    EXPECT_TRUE(list[0].blacklisted);
    EXPECT_EQ(list[0].classUid, "");
    EXPECT_EQ(list[1].name, "B1");
    EXPECT_FALSE(test::fileExists(test::markerFile(world)));
    // The marker is gone by now, so this answer comes from the cache. The probe count stays at the
    // first scan's two.
    EXPECT_TRUE(isPluginQuarantined(kClapRoot + "\\Alpha.clap"));
    EXPECT_EQ(probes().size(), 2u);
}

TEST_F(PluginScannerTest, AnUnwritableCacheKeepsTheMarkerAndDefersEveryProbe) {
    test::putFile(world, kClapRoot + "\\Alpha.clap", "x");
    test::putFile(world, kClapRoot + "\\Beta.clap", "x");
    test::writeFile(test::markerFile(world), kClapRoot + "\\Beta.clap");
    // A folder at the cache path makes every save fail. The marker is then the only lasting record
    // of Beta's quarantine, so it must survive, and Alpha is not probed either.
    std::filesystem::create_directories(test::cacheFile(world) + "/blocker");
    std::string log;
    const std::vector<PluginScanEntry> list = scanOnce(&log);
    EXPECT_NE(log.find("[PluginScanner] Retaining probe marker until blacklist cache persistence succeeds; module "
                       "probes deferred"),
              std::string::npos)
        << log;
    EXPECT_TRUE(probes().empty());
    EXPECT_TRUE(test::fileExists(test::markerFile(world)));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].blacklisted);
    EXPECT_TRUE(list[1].blacklisted);
}

TEST_F(PluginScannerTest, DestructionMidProbeMergesTheScansQuarantineAndKeepsTheRest) {
    test::putFile(world, kClapRoot + "\\Beta.clap", "x");
    scanOnce();
    const std::string before = test::readFile(test::cacheFile(world));
    test::putFile(world, kClapRoot + "\\A Crash.clap", "x");
    test::putFile(world, kClapRoot + "\\C Hang.clap", "x");
    {
        PluginScanner scanner(settings);
        // Beta was probed by the first scan and now comes from the cache, so the second and third
        // lines belong to the crashing and the hanging module. At the third line the crash is
        // already dealt with and the hang is in progress.
        ASSERT_TRUE(waitFor([&] { return probes().size() == 3; }));
        EXPECT_EQ(probes().back(), kClapRoot + "\\C Hang.clap");
    }
    const std::string after = test::readFile(test::cacheFile(world));
    // Cuts the closing "]}" so that the old text can be compared as a prefix: the merge must leave
    // Beta's entry byte for byte and append the crashed module after it. The interrupted module
    // gets no entry, hence two in total.
    const std::string list = before.substr(0, before.size() - 2);
    ASSERT_EQ(after.rfind(list, 0), 0u) << after << "\n" << before;
    const std::vector<PluginScanEntry> cached = readPluginScanCache();
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[1].path, kClapRoot + "\\A Crash.clap");
    EXPECT_TRUE(cached[1].blacklisted);
}

// These names match no scripted pattern, so the installed engine itself loads and probes the
// modules. The test is skipped where the bundles are not installed.
TEST_F(PluginScannerTest, ZamModulesAreProbedOnceAndThenComeFromTheCache) {
    const std::vector<std::string> bundles = test::copyZamBundles(world);
    if (bundles.empty()) GTEST_SKIP() << "zam-plugins is not installed";
    std::size_t claps = 0;
    for (const auto& file : std::filesystem::directory_iterator("/usr/lib/clap")) {
        if (file.path().filename().string().rfind("Za", 0) != 0) continue;
        test::putFile(world, kClapRoot + "\\" + file.path().filename().string(), "");
        // putFile() has just created an empty file at this path, so the copy needs permission to
        // overwrite it.
        std::filesystem::copy_file(file.path(), world.hostPath(kClapRoot + "\\" + file.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing);
        ++claps;
    }
    const std::vector<PluginScanEntry> first = scanOnce();
    EXPECT_EQ(probes().size(), bundles.size() + claps);
    ASSERT_EQ(first.size(), bundles.size() + claps);
    for (const PluginScanEntry& e : first) {
        EXPECT_TRUE(e.probed && !e.blacklisted && !e.classUid.empty()) << e.path;
    }
    // Compares complete entries, not just names, so each field has to survive being written to the
    // cache and read back.
    EXPECT_EQ(scanOnce(), first);
    EXPECT_EQ(probes().size(), bundles.size() + claps) << "nothing changed, nothing probed";
}

}  // namespace
}  // namespace kova
