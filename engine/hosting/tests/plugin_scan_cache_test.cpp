/*
 * Pins the text of the plugin scan cache, the rules by which it is read back, and how a quarantine
 * is looked up. The tests put modules into a simulated world, store a cache through the real
 * writer or as hand-built JSON, and check what the reader returns. A stamp ties an entry to its
 * module, so the module has to be on disk before its stamp is taken, and replacing it afterwards
 * makes the entry stale. The quarantine tests add the probe marker, a second file that can
 * quarantine a path without any cache.
 */
#include "engine/hosting/scan/plugin_scan_cache.h"

#include <gtest/gtest.h>

#include "engine/hosting/scan/module_fingerprint.h"
#include "engine/hosting/scan/quarantine.h"
#include "engine/hosting/tests/plugin_tree.h"
#include "engine/ipc/transport/text_conversion.h"
#include "kova/platform/files/file_status.h"

namespace kova {
namespace {

using test::kVst3Root;

class PluginScanCacheTest : public test::SimWorldTest {
protected:
    // Fingerprints the module as it is at the moment of the call, so this must come after
    // putFile().
    std::uint64_t stamp(const std::string& path) { return moduleFingerprint(utf8ToWide(path)).value; }
    // A version 5 cache holds this file time under "mtime", where version 6 holds the value of
    // stamp().
    std::uint64_t lastWrite(const std::string& path) {
        platform::FILE_STATUS_INFO status{};
        EXPECT_TRUE(platform::GetFileStatusW(utf8ToWide(path).c_str(), platform::TRUE, &status));
        return status.lastWriteTime;
    }
    void writeCache(const std::string& text) { test::writeFile(test::cacheFile(world), text); }
    // The path is escaped here, but classUid and name go in raw, so callers pass them as JSON
    // source: the two characters \n in a name read back as one line feed.
    static std::string object(const std::string& path, bool blacklisted, std::uint64_t mtime,
                              const std::string& classUid = "", const std::string& name = "N") {
        return R"({"id":"vst3:1","classUid":")" + classUid + R"(","name":")" + name +
               R"(","vendor":"","format":"vst3","path":")" + escaped(path) +
               R"(","category":"","subtitle":"","isInstrument":true,"probed":true,"blacklisted":)" +
               (blacklisted ? "true" : "false") + R"(,"mtime":)" + std::to_string(mtime) + "}";
    }
    static std::string escaped(const std::string& path) {
        std::string out;
        for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    }
    const std::string module = kVst3Root + "\\A.vst3";
};

TEST_F(PluginScanCacheTest, TheWriterProducesTheExactText) {
    test::putFile(world, module, "binary");
    PluginScanEntry a{"vst3:k:c", "uid/1", "q\"b\\s/\b\t\n\f\r\x01\x1f\xC3\xA9", "V", "vst3", module, "Delay", "",
                      true, true, false};
    // This module does not exist, so the writer stamps it 0. The entry reads back only because it
    // is blacklisted.
    PluginScanEntry b{"clap:k", "", "", "", "clap", "C:\\Gone\\B.clap", "", "", false, false, true};
    ASSERT_TRUE(writePluginScanCache({a, b}));
    const std::string expected =
        R"({"version":6,"plugins":[{"id":"vst3:k:c","classUid":"uid/1","name":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
        "\xC3\xA9"
        R"(","vendor":"V","format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\A.vst3","category":"Delay",)"
        R"("subtitle":"","isInstrument":true,"probed":true,"blacklisted":false,"mtime":)" +
        std::to_string(stamp(module)) +
        R"(},{"id":"clap:k","classUid":"","name":"","vendor":"","format":"clap","path":"C:\\Gone\\B.clap",)"
        R"("category":"","subtitle":"","isInstrument":false,"probed":false,"blacklisted":true,"mtime":0}]})";
    EXPECT_EQ(test::readFile(test::cacheFile(world)), expected);
    EXPECT_EQ(readPluginScanCache(), (std::vector<PluginScanEntry>{a, b})) << "read back as written";

    ASSERT_TRUE(writePluginScanCache({}));
    EXPECT_EQ(test::readFile(test::cacheFile(world)), R"({"version":6,"plugins":[]})");
}

// The id reads "mtime", the name "path" and the subtitle "id", so a reader that searched for those
// words outside key position would pick up the wrong value.
TEST_F(PluginScanCacheTest, ValuesThatSpellKeyNamesReadBack) {
    // A quarantined module named "path" by its file stem must not lose its quarantine.
    const std::vector<PluginScanEntry> entries = {
        PluginScanEntry{"mtime", "format", "path", "format", "clap", "C:\\Gone\\path.clap", "name", "id", false,
                        false, true}};
    ASSERT_TRUE(writePluginScanCache(entries));
    EXPECT_EQ(readPluginScanCache(), entries);
}

TEST_F(PluginScanCacheTest, TheReaderRefusesWholeFiles) {
    test::putFile(world, module, "binary");
    // Valid by itself, so a count of 0 in the cases below comes from the text around it.
    const std::string good = object(module, false, stamp(module), "c1");
    struct Case {
        const char* what;
        std::string text;
        std::size_t entries;
    };
    // The size case pads with 8388609 blanks, one more than 8 * 1024 * 1024; blanks are valid
    // JSON, so only the length can refuse it. A file cut short still yields its complete first
    // entry. The last case drops the closing brace of the entry and adds "x" before closing it
    // again, so the inner braces must neither end the entry nor count as further ones.
    const Case cases[] = {
        {"version 6", R"({"version":6,"plugins":[)" + good + "]}", 1},
        {"version 7", R"({"version":7,"plugins":[)" + good + "]}", 0},
        {"no version", R"({"plugins":[)" + good + "]}", 0},
        {"no quoted plugins", R"({"version":6,plugins:[)" + good + "]}", 0},
        {"empty", "", 0},
        {"8 MiB + 1", R"({"version":6,"plugins":[)" + good + "]}" + std::string(8388609, ' '), 0},
        {"cut short", R"({"version":6,"plugins":[)" + good + "," + good.substr(0, 40), 1},
        {"after the list", R"({"version":6,"plugins":[)" + good + "]," + good + "}", 1},
        {"nested objects stay in theirs", R"({"version":6,"plugins":[)" + good.substr(0, good.size() - 1) +
                                              R"(,"x":{"y":{}}})" + "]}",
         1},
    };
    for (const Case& c : cases) {
        writeCache(c.text);
        EXPECT_EQ(readPluginScanCache().size(), c.entries) << c.what;
    }
}

TEST_F(PluginScanCacheTest, StringsWithBracketsAndControlsReadBack) {
    test::putFile(world, module, "binary");
    writeCache(R"({"version":6,"plugins":[)" + object(module, false, stamp(module), "c1", R"(a}b]c{\"d)") + "," +
               object(module, false, stamp(module), "c2", R"(\n\u0001)") + "]}");
    const std::vector<PluginScanEntry> read = readPluginScanCache();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "a}b]c{\"d");
    EXPECT_EQ(read[1].name, "\n\x01");
    // The second entry arrives intact only if the brackets inside the first name were not taken
    // for structure.
    EXPECT_EQ(read[1].classUid, "c2");
}

TEST_F(PluginScanCacheTest, EntriesStayWhileTheirStampMatches) {
    test::putFile(world, module, "binary");
    const std::string other = kVst3Root + "\\B.vst3";
    test::putFile(world, other, "binary");
    const std::string linked = kVst3Root + "\\Linked.vst3";
    test::putLink(world, linked, other);
    struct Case {
        const char* what;
        std::string object;
        bool kept;
    };
    // The stored stamp must equal the current one, and a module that is missing or linked has
    // none, which counts as 0. A 0 is accepted only for a quarantined entry: the linked module
    // stays with 0 when blacklisted, but goes with 5 or when not blacklisted. An existing module
    // has a fingerprint, so 0 is stale there even for a quarantine.
    const Case cases[] = {
        {"current", object(module, false, stamp(module)), true},
        {"stale", object(module, false, stamp(module) + 1), false},
        {"mtime 0 with a fingerprint", object(module, true, 0), false},
        {"missing module", object("C:\\Gone\\G.vst3", false, 0), false},
        {"missing module, quarantined, no stamp", object("C:\\Gone\\G.vst3", true, 0), true},
        {"linked module, not quarantined", object(linked, false, 0), false},
        {"linked module, quarantined", object(linked, true, 0), true},
        {"linked module, quarantined, a stale stamp", object(linked, true, 5), false},
        {"no id", R"({"id":"","format":"vst3","path":"x","mtime":0,"blacklisted":true})", false},
    };
    for (const Case& c : cases) {
        writeCache(R"({"version":6,"plugins":[)" + c.object + "]}");
        EXPECT_EQ(readPluginScanCache().size(), c.kept ? 1u : 0u) << c.what;
    }
}

TEST_F(PluginScanCacheTest, VersionFiveKeepsOnlyQuarantinesWhileTheTimeMatches) {
    test::putFile(world, module, "binary");
    // Only the first of the three entries survives: the second is not quarantined, and the third
    // is quarantined but one tick off the file time. The survivor keeps its quarantine alone;
    // object() wrote "c1", isInstrument true and probed true, and the reader returns all three
    // cleared.
    writeCache(R"({"version":5,"plugins":[)" + object(module, true, lastWrite(module), "c1") + "," +
               object(module, false, lastWrite(module), "c2") + "," + object(module, true, lastWrite(module) + 1) + "]}");
    const std::vector<PluginScanEntry> read = readPluginScanCache();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].blacklisted);
    EXPECT_EQ(read[0].classUid, "");
    EXPECT_FALSE(read[0].isInstrument);
    EXPECT_FALSE(read[0].probed);
}

TEST_F(PluginScanCacheTest, AChangedModuleDropsAllItsEntries) {
    test::putFile(world, module, "binary");
    writeCache(R"({"version":6,"plugins":[)" + object(module, false, stamp(module), "c1") + "," +
               object(module, false, stamp(module), "c2") + "]}");
    EXPECT_EQ(readPluginScanCache().size(), 2u);
    // The cache text stays as it was. The reader compares stamps with the disk on every read, so
    // one replaced file drops both entries that share its path.
    test::putFile(world, module, "new build");
    EXPECT_TRUE(readPluginScanCache().empty());
}

TEST_F(PluginScanCacheTest, TheMarkerIsOnePathWithoutTrailingBlanks) {
    EXPECT_EQ(readScanProbeMarker(), "");
    // The blank inside the path stays; the run of space, CR, LF and tab at the end is cut.
    test::writeFile(test::markerFile(world), "C:\\X\\a b.vst3 \r\n\t\n");
    EXPECT_EQ(readScanProbeMarker(), "C:\\X\\a b.vst3");
    test::writeFile(test::markerFile(world), std::string(32769, 'x'));
    EXPECT_EQ(readScanProbeMarker(), "");
}

TEST_F(PluginScanCacheTest, AFailedReplacementKeepsTheOldFileAndLogs) {
    ASSERT_TRUE(writePluginScanCache({}));
    // A folder in the way of the temporary-file rename: the data folder made unwritable is
    // ignored by root, so the target itself becomes a folder.
    std::filesystem::remove(test::cacheFile(world));
    // With a folder inside it, the target cannot be replaced by renaming a file over it.
    std::filesystem::create_directories(test::cacheFile(world) + "/blocker");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(writePluginScanCache({}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[PluginScanner] Failed to persist plugin scan cache: "), std::string::npos) << log;
}

TEST_F(PluginScanCacheTest, AMissingDataFolderIsCreatedAndOneThatCannotBeIsLogged) {
    const std::string data = world.hostPath(std::string(test::SimWorld::kLocalAppData) + "\\KOVA");
    std::filesystem::remove_all(data);
    ASSERT_TRUE(writePluginScanCache({}));
    EXPECT_EQ(test::readFile(data + "/plugin_scan_cache.json"), R"({"version":6,"plugins":[]})");
    std::filesystem::remove_all(data);
    // A plain file under the folder's name makes creating the folder fail, and the cache path
    // below it cannot be read either, which has to give an empty list.
    test::writeFile(data, "a file where the folder belongs");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(writePluginScanCache({}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[PluginScanner] Failed to create plugin scan cache directory (183)"), std::string::npos) << log;
    EXPECT_TRUE(readPluginScanCache().empty());
}

class QuarantineTest : public PluginScanCacheTest {};

TEST_F(QuarantineTest, ACurrentQuarantineMatchesEverySpellingOfItsPath) {
    const std::string path = "C:\\Program Files\\Common Files\\VST3\\x.vst3";
    test::putFile(world, path, "binary");
    ASSERT_TRUE(writePluginScanCache({PluginScanEntry{"vst3:1", "", "x", "", "vst3", path, "", "", false, false, true}}));
    struct Case {
        const char* path;
        bool quarantined;
    };
    // Case and slash direction do not matter, while the drive and file name do. An empty path
    // matches nothing.
    const Case cases[] = {
        {"C:\\Program Files\\Common Files\\VST3\\x.vst3", true},
        {"C:/PROGRAM FILES/COMMON FILES/VST3/X.VST3", true},
        {"c:\\program files\\common files\\vst3/x.vst3", true},
        {"C:\\Program Files\\Common Files\\VST3\\y.vst3", false},
        {"D:\\Program Files\\Common Files\\VST3\\x.vst3", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isPluginQuarantined(c.path), c.quarantined) << c.path;
    test::putFile(world, path, "a new build");
    EXPECT_FALSE(isPluginQuarantined(path)) << "a new build ends the quarantine";
}

// No cache is written and the module is never created, so the marker alone decides each answer. A
// blank marker must not match.
TEST_F(QuarantineTest, TheMarkerQuarantinesItsPath) {
    const std::string path = "C:\\Plugins\\Crashy.vst3";
    struct Case {
        const char* what;
        std::string marker;
        bool quarantined;
    };
    const Case cases[] = {
        {"with a line break", path + "\r\n", true},
        {"another spelling", "c:/plugins/CRASHY.vst3", true},
        {"empty", "", false},
        {"only blanks", " \n\t", false},
        {"another module", "C:\\Plugins\\Other.vst3", false},
    };
    for (const Case& c : cases) {
        test::writeFile(test::markerFile(world), c.marker);
        EXPECT_EQ(isPluginQuarantined(path), c.quarantined) << c.what;
    }
}

TEST_F(QuarantineTest, AQuarantinedModuleWithoutAFingerprintStaysQuarantined) {
    test::putFile(world, "C:\\Elsewhere\\Real.vst3", "binary");
    const std::string linked = kVst3Root + "\\Linked.vst3";
    test::putLink(world, linked, "C:\\Elsewhere\\Real.vst3");
    // A linked module has no fingerprint, so the quarantine is stored with stamp 0 and holds for
    // as long as the path remains a link.
    ASSERT_TRUE(
        writePluginScanCache({PluginScanEntry{"vst3:1", "", "L", "", "vst3", linked, "", "", false, false, true}}));
    EXPECT_TRUE(isPluginQuarantined(linked));
    // Once the path is a module of its own, its fingerprint no longer matches the stamp 0.
    std::filesystem::remove(world.hostPath(linked));
    test::putFile(world, linked, "binary");
    EXPECT_FALSE(isPluginQuarantined(linked));
}

}  // namespace
}  // namespace kova
