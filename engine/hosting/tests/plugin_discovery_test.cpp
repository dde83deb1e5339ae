/*
 * Checks how plug-in modules are found on disk and named before any of them is loaded. The first
 * tests cover the pure helpers: splitting a file stem, reducing a category, hashing a path and
 * reading moduleinfo.json. The fixture then builds folder trees in a simulated world, walks them
 * for VST3 or CLAP modules and compares the entries by path. A mutex guards the progress shared
 * with a concurrent reader, and a stop flag ends a walk early. The last tests cover the search
 * roots and folders that may not be opened.
 */
#include "engine/hosting/scan/plugin_discovery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/hosting/scan/plugin_files.h"
#include "engine/hosting/tests/plugin_tree.h"
#include "engine/ipc/transport/text_conversion.h"

namespace kova {
namespace {

using test::kClapRoot;
using test::kVst3Root;

TEST(PluginNames, StemSplitAndCategoryRules) {
    struct Split {
        std::string stem, vendor, name;
    };
    // A " - " splits with no rule on length, so "A - " gives an empty name. Without it the split
    // falls where a small letter meets a capital, if both parts have at least two characters: "aB"
    // and "abC" stay whole, "abCd" becomes "ab" and "Cd".
    const Split splits[] = {
        {"Acme - Super Reverb", "Acme", "Super Reverb"},
        {"AcmeReverb", "Acme", "Reverb"},
        {"reverb", "", "reverb"},
        {"aB", "", "aB"},
        {"abC", "", "abC"},
        {"abCd", "ab", "Cd"},
        {"ZamComp", "Zam", "Comp"},
        {"A - ", "A", ""},
        {"", "", ""},
    };
    for (const Split& s : splits) {
        EXPECT_EQ(splitModuleStem(s.stem), std::make_pair(s.vendor, s.name)) << s.stem;
    }
    // A leading "Fx" gives way to the part after it, even an empty one as in "Fx|", while "Fx"
    // alone stays. Otherwise the first part is the category.
    const std::pair<std::string, std::string> categories[] = {
        {"Fx|Delay|Stereo", "Delay"}, {"Instrument|Synth", "Instrument"}, {"Fx", "Fx"}, {"Fx|", ""}, {"", ""},
        {"Analyzer", "Analyzer"},
    };
    for (const auto& [in, out] : categories) EXPECT_EQ(normaliseVst3Category(in), out) << in;
}

TEST(PluginNames, ModuleKeysAreFnv1aOfTheNormalisedPath) {
    // Published FNV-1a 64 vectors.
    EXPECT_EQ(fnv1a64Hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a64Hex("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(fnv1a64Hex("foobar"), "85944171f73967e8");
    // The same value as for "a" above: the path is lowercased before it is hashed.
    EXPECT_EQ(pluginModuleKey("A"), "af63dc4c8601ec8c");
    const std::string key = pluginModuleKey("C:\\Program Files\\Common Files\\VST3\\X.vst3");
    EXPECT_EQ(key, fnv1a64Hex("c:/program files/common files/vst3/x.vst3"));
    // Letter case and the kind of slash differ, but it is the same file on Windows, so the key
    // must be the same.
    EXPECT_EQ(pluginModuleKey("c:/PROGRAM FILES/common files/vst3\\x.VST3"), key);
    EXPECT_NE(pluginModuleKey("C:\\Program Files\\Common Files\\VST3\\Y.vst3"), key);
}

TEST(PluginNames, ModuleInfoTexts) {
    struct Case {
        const char* what;
        std::string text;
        ModuleInfoSummary summary;
    };
    // The summary reads name, vendor, category, isInstrument, found. The first list of sub
    // categories decides, whether it stands in a class or at the top level, and a leading "Fx" is
    // skipped as in the rule above. The found flag tells that there was text, not that a field was
    // present: "{}" sets it and an empty text does not.
    const Case cases[] = {
        {"effect", R"({"Name":"Echo","Factory Info":{"Vendor":"Acme"},"Classes":[{"Sub Categories":["Fx","Delay"]}]})",
         {"Echo", "Acme", "Delay", false, true}},
        {"instrument", R"({"Name":"S","Classes":[{"Sub Categories":["Instrument","Synth"]},{"Sub Categories":["Fx"]}]})",
         {"S", "", "Instrument", true, true}},
        {"instrument is case-sensitive", R"({"Name":"S","Sub Categories":["instrument"]})",
         {"S", "", "instrument", false, true}},
        {"empty text", "", {"", "", "", false, false}},
        {"no fields", "{}", {"", "", "", false, true}},
    };
    for (const Case& c : cases) {
        const ModuleInfoSummary s = parseVst3ModuleInfo(c.text);
        EXPECT_EQ(s.name, c.summary.name) << c.what;
        EXPECT_EQ(s.vendor, c.summary.vendor) << c.what;
        EXPECT_EQ(s.category, c.summary.category) << c.what;
        EXPECT_EQ(s.isInstrument, c.summary.isInstrument) << c.what;
        EXPECT_EQ(s.found, c.summary.found) << c.what;
    }
}

// Holds the parts of an entry that discovery works out from names and moduleinfo.json. The
// expected tables fill it in this order, and the defaulted comparison lets whole maps be compared.
struct Found {
    std::string vendor, name, category;
    bool isInstrument;
    bool operator==(const Found&) const = default;
};

// Keys the entries by path, so the comparison does not depend on the order of the walk, and checks
// on the way what must hold for every entry.
std::map<std::string, Found> byPath(const std::vector<PluginScanEntry>& entries) {
    std::map<std::string, Found> out;
    for (const PluginScanEntry& e : entries) {
        // emplace reports false for a path already in the map, that is, for a module found twice.
        EXPECT_TRUE(out.emplace(e.path, Found{e.vendor, e.name, e.category, e.isInstrument}).second) << e.path;
        // The id is made from the path as reported, so a module reached through a link is
        // identified by the link's path.
        EXPECT_EQ(e.id, e.format + ":" + pluginModuleKey(e.path));
        // A walk only looks at the disk: class id and subtitle stay empty and both flags stay
        // down.
        EXPECT_TRUE(e.classUid.empty() && e.subtitle.empty() && !e.probed && !e.blacklisted) << e.path;
    }
    return out;
}

class PluginDiscoveryTest : public test::SimWorldTest {
protected:
    std::vector<PluginScanEntry> discover(bool vst3, const std::string& root) {
        std::vector<PluginScanEntry> out;
        if (vst3) discoverVst3Modules(utf8ToWide(root), out, progress, mutex, stop);
        else discoverClapModules(utf8ToWide(root), out, progress, mutex, stop);
        return out;
    }
    // Shared by every walk of one test: what one walk leaves here is still there for the next
    // unless the test resets it.
    PluginScanProgress progress;
    std::mutex mutex;
    std::atomic<bool> stop{false};
};

TEST_F(PluginDiscoveryTest, ModulesOfAVst3Tree) {
    test::putFile(world, kVst3Root + "\\Acme - Super Reverb.vst3", "binary");
    // The extension counts in any letter case. The inner Foo.vst3 must not turn up as a module of
    // its own, since a bundle is not searched further.
    test::putFile(world, kVst3Root + "\\Foo.VST3\\Contents\\x86_64-win\\Foo.vst3", "binary");
    // An empty folder is still a module if its name has the extension.
    test::putFolder(world, kVst3Root + "\\Plugins.vst3");
    test::putFile(world, kVst3Root + "\\Deep\\Er\\EchoBox.vst3\\Contents\\Resources\\moduleinfo.json",
                  R"({"Name":"Echo Box","Factory Info":{"Vendor":"Acme"},"Sub Categories":["Fx","Delay"]})");
    // With both files present the one in Resources wins, so "Wrong" must not appear.
    test::putFile(world, kVst3Root + "\\EchoBox.vst3\\Contents\\moduleinfo.json", R"({"Name":"Wrong"})");
    test::putFile(world, kVst3Root + "\\EchoBox.vst3\\Contents\\Resources\\moduleinfo.json",
                  R"({"Name":"Right","Vendor":"V"})");
    test::putFile(world, kVst3Root + "\\Synth.vst3\\Contents\\moduleinfo.json",
                  R"({"Name":"SynthOne","Sub Categories":["Instrument","Synth"]})");
    // An empty name discards the whole file, vendor "X" included, and the stem is split instead.
    test::putFile(world, kVst3Root + "\\EmptyName.vst3\\Contents\\moduleinfo.json", R"({"Name":"","Vendor":"X"})");
    test::putFile(world, kVst3Root + "\\EmptyFile.vst3\\Contents\\moduleinfo.json", "");
    // Well-formed text, but 13 characters, limit - 11 spaces and the brace make three more than
    // kModuleInfoLimit. It is left unread and the stem gives "Big" and "Info".
    test::putFile(world, kVst3Root + "\\BigInfo.vst3\\Contents\\moduleinfo.json",
                  R"({"Name":"Big")" + std::string(kModuleInfoLimit + 1 - 12, ' ') + "}");
    test::putFile(world, kVst3Root + "\\notes.txt", "x");
    // The bare word without a dot is a name, not an extension.
    test::putFile(world, kVst3Root + "\\vst3", "x");
    // Both have the right extension but are neither file nor folder; opening a FIFO for reading
    // could even block until someone writes to it.
    ASSERT_TRUE(test::putFifo(world, kVst3Root + "\\Fifo.vst3"));
    ASSERT_TRUE(test::putSocket(world, kVst3Root + "\\Sock.vst3"));
    test::putFile(world, "C:\\Elsewhere\\Linked.vst3\\Contents\\x86_64-linux\\Linked.so", "x");
    // A link that itself has the extension is a module, listed under the link's path and not the
    // target's.
    test::putLink(world, kVst3Root + "\\Linked.vst3", "C:\\Elsewhere\\Linked.vst3");
    test::putFile(world, "C:\\Elsewhere\\Folder\\Hidden.vst3", "x");
    // A link to a plain folder is not entered, so Hidden.vst3 stays out of the result.
    test::putLink(world, kVst3Root + "\\FolderLink", "C:\\Elsewhere\\Folder");

    const auto found = byPath(discover(true, kVst3Root));
    const std::string r = kVst3Root + "\\";
    const std::map<std::string, Found> expected = {
        {r + "Acme - Super Reverb.vst3", {"Acme", "Super Reverb", "", false}},
        {r + "Foo.VST3", {"", "Foo", "", false}},
        {r + "Plugins.vst3", {"", "Plugins", "", false}},
        {r + "Deep\\Er\\EchoBox.vst3", {"Acme", "Echo Box", "Delay", false}},
        {r + "EchoBox.vst3", {"V", "Right", "", false}},
        {r + "Synth.vst3", {"", "SynthOne", "Instrument", true}},
        {r + "EmptyName.vst3", {"Empty", "Name", "", false}},
        {r + "EmptyFile.vst3", {"Empty", "File", "", false}},
        {r + "BigInfo.vst3", {"Big", "Info", "", false}},
        {r + "Linked.vst3", {"", "Linked", "", false}},
    };
    EXPECT_EQ(found, expected);
    // The count covers the modules reported, not the other entries passed on the way.
    EXPECT_EQ(progress.scanned, expected.size());
}

TEST_F(PluginDiscoveryTest, ModulesOfAClapTree) {
    test::putFile(world, kClapRoot + "\\AcmeReverb.clap", "x");
    test::putFile(world, kClapRoot + "\\reverb.CLAP", "x");
    test::putFile(world, kClapRoot + "\\aB.clap", "x");
    // For CLAP a module is a file: a folder with the extension is searched like any other, so
    // Inner.clap is found and Bundle.clap is not.
    test::putFile(world, kClapRoot + "\\Bundle.clap\\Inner.clap", "x");
    ASSERT_TRUE(test::putFifo(world, kClapRoot + "\\Fifo.clap"));
    const auto found = byPath(discover(false, kClapRoot));
    const std::string r = kClapRoot + "\\";
    const std::map<std::string, Found> expected = {
        {r + "AcmeReverb.clap", {"Acme", "Reverb", "", false}},
        {r + "reverb.CLAP", {"", "reverb", "", false}},
        {r + "aB.clap", {"", "aB", "", false}},
        {r + "Bundle.clap\\Inner.clap", {"", "Inner", "", false}},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(PluginDiscoveryTest, ALinkThatLeadsNowhereHidesNoOtherModule) {
    test::putFile(world, kClapRoot + "\\Good.clap", "x");
    test::putFile(world, kVst3Root + "\\Good.vst3\\Contents\\x86_64-linux\\Good.so", "x");
    // Both roots get all three links. The first two have the extension a CLAP walk looks for, the
    // third that of a VST3 walk, and all sort before the good module, so giving up at a bad link
    // would lose it.
    for (const std::string& root : {kClapRoot, kVst3Root}) {
        const std::string folder = world.hostPath(root);
        std::filesystem::create_symlink("/nonexistent-outside-the-world/x.clap", folder + "/A-outside.clap");
        // A link to itself can't be resolved: following it ends in an error for too many levels,
        // not in a missing file.
        std::filesystem::create_symlink(folder + "/B-self.clap", folder + "/B-self.clap");
        std::filesystem::create_symlink(folder + "/missing.vst3", folder + "/C-dangling.vst3");
    }
    const auto clap = byPath(discover(false, kClapRoot));
    EXPECT_EQ(clap.size(), 1u);
    EXPECT_EQ(clap.count(kClapRoot + "\\Good.clap"), 1u);
    const auto vst3 = byPath(discover(true, kVst3Root));
    EXPECT_EQ(vst3.size(), 1u);
    EXPECT_EQ(vst3.count(kVst3Root + "\\Good.vst3"), 1u);
}

TEST_F(PluginDiscoveryTest, ProgressNamesEachModuleAndTheStopFlagEndsTheWalkBeforeTheNextEntry) {
    for (const char* name : {"A.clap", "B.clap", "C.clap"}) test::putFile(world, kClapRoot + "\\" + name, "x");
    std::vector<PluginScanEntry> out;
    std::thread walker;
    {
        // The first append waits for the mutex; the stop request is in place before it returns.
        std::unique_lock<std::mutex> lock(mutex);
        // The walker starts while this thread holds the mutex, so it can't get past its first
        // append.
        walker = std::thread([&] { discoverClapModules(utf8ToWide(kClapRoot), out, progress, mutex, stop); });
        // Gives the walker time to reach that append. A stop seen before the first entry would
        // leave the list empty, as the end of this test shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.store(true);
    }
    // After the join the list and the progress can be read without the mutex.
    walker.join();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(progress.scanned, 1u);
    EXPECT_EQ(progress.current, "A.clap");

    // The flag and the counters still hold the state of the stopped walk; both are reset before a
    // full one.
    stop.store(false);
    progress = PluginScanProgress{};
    const auto all = discover(false, kClapRoot);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(progress.scanned, 3u);
    // Entries are visited in name order, and the last name stays in place when the walk is over.
    EXPECT_EQ(progress.current, "C.clap");

    stop.store(true);
    EXPECT_TRUE(discover(false, kClapRoot).empty());
}

TEST_F(PluginDiscoveryTest, AReaderUnderTheMutexSeesTheNameAndTheCountChangeTogether) {
    constexpr int kModules = 300;
    char name[32];
    for (int i = 0; i < kModules; ++i) {
        // Three digits with leading zeros make name order equal number order, so the n-th module
        // scanned is the one numbered n - 1.
        std::snprintf(name, sizeof name, "M%03d.clap", i);
        test::putFile(world, kClapRoot + "\\" + name, "x");
    }
    std::atomic<bool> walking{true};
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    // Copies both fields under one lock. A pair that does not match then means that the walk
    // changed them in two separate steps.
    std::thread reader([&] {
        while (walking.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(progress.scanned, progress.current);
        }
    });
    const auto found = discover(false, kClapRoot);
    // Must come before the join, since the reader loops until it sees the flag drop.
    walking.store(false);
    reader.join();
    ASSERT_EQ(found.size(), static_cast<std::size_t>(kModules));
    for (const auto& [scanned, current] : seen) {
        // Seen before the first module was counted, when no name may be set either.
        if (scanned == 0) {
            EXPECT_EQ(current, "");
            continue;
        }
        // A count of 1 belongs to M000.clap and a count of 300 to M299.clap.
        std::snprintf(name, sizeof name, "M%03u.clap", scanned - 1);
        EXPECT_EQ(current, name) << scanned;
    }
}

TEST_F(PluginDiscoveryTest, RootsAreTheExistingFoldersEachWalkedOnce) {
    // A world without the plug-in folders every profile has.
    std::filesystem::remove(world.hostPath(kVst3Root));
    std::filesystem::remove(world.hostPath(kClapRoot));
    EXPECT_TRUE(vst3SearchRoots().empty());
    EXPECT_TRUE(clapSearchRoots().empty());
    test::putFolder(world, kVst3Root);
    test::putFolder(world, kClapRoot);
    test::putFolder(world, "C:\\Program Files (x86)\\Common Files");
    // A second search folder that is really the first one. Walking both would list each module
    // twice, so it must appear once, under the first path.
    test::putLink(world, "C:\\Program Files (x86)\\Common Files\\VST3", kVst3Root);
    test::putFolder(world, std::string(test::SimWorld::kLocalAppData) + "\\Programs\\Common\\VST3");
    // The right name but a file, so it can't be a root.
    test::putFile(world, std::string(test::SimWorld::kLocalAppData) + "\\Programs\\Common\\CLAP", "a file");
    EXPECT_EQ(vst3SearchRoots(), (std::vector<std::u16string>{u"C:\\Program Files\\Common Files\\VST3",
                                                              u"C:\\Users\\user\\AppData\\Local\\Programs\\Common\\VST3"}));
    EXPECT_EQ(clapSearchRoots(), (std::vector<std::u16string>{u"C:\\Program Files\\Common Files\\CLAP"}));
}

// Root ignores permissions: the walk runs in a child that gives them up.
TEST_F(PluginDiscoveryTest, AFolderThatMayNotBeOpenedIsSkipped) {
    // A and Z lie on either side of Locked in name order, so finding Z shows that the walk went on
    // after the refusal.
    test::putFile(world, kClapRoot + "\\A.clap", "x");
    test::putFile(world, kClapRoot + "\\Locked\\L.clap", "x");
    test::putFile(world, kClapRoot + "\\Z.clap", "x");
    std::filesystem::permissions(world.hostPath(kClapRoot + "\\Locked"), std::filesystem::perms::none);
    // Opens each folder from the CLAP root up to the world's root to other users, or the child
    // could not even reach the tree. Locked is not on this path and stays closed. The loop ends
    // once the path is shorter than the world's root.
    for (std::filesystem::path p = world.hostPath(kClapRoot); p.string().size() >= world.root().size();
         p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
    }
    // The child fills its own copy of the list, which the parent can't see, so the names come back
    // through a pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves with _exit on each path, so it runs neither the fixture's cleanup nor the
    // rest of the tests, while the parent still uses the same folders.
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first: once the user is no longer root, changing the group would be
        // refused. If either call fails, exit code 2 fails the status check below.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::vector<PluginScanEntry> out;
        discoverClapModules(utf8ToWide(kClapRoot), out, progress, mutex, stop);
        std::string names;
        for (const PluginScanEntry& e : out) names += e.name + ";";
        (void)!::write(fds[1], names.data(), names.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's write end is closed above; were it open, read would never report the end of the
    // data and the loop would hang.
    std::string names;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) names.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Done before the assertions, since a failed ASSERT_TRUE leaves the test and the folder would
    // stay locked.
    std::filesystem::permissions(world.hostPath(kClapRoot + "\\Locked"), std::filesystem::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(names, "A;Z;");
}

}  // namespace
}  // namespace kova
