/*
 * Checks that the remembered output device survives being stored, damaged and read back. The
 * expected bytes are built by hand here, so encoder and decoder are held to a fixed layout and not
 * merely to each other. The codec tests work on strings in memory, while the file tests place a
 * main file and its .bak copy in a simulated data folder and then call load or save. Loading turns
 * to the backup when the main file is missing or damaged, and saving keeps the previous main file
 * as the backup if that file was still acceptable.
 */
#include "engine/process/manifest/preferred_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "tests/support/sim_world.h"

namespace kova {
namespace {

// Takes the lowest byte first by shifting 0, 8, 16 and 24 bits, so the result does not depend on
// the host's byte order. For example 32752, which is 0x7FF0, becomes F0 7F 00 00.
std::string u32le(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

// Lays out an 8-byte magic, two 4-byte lengths and then both texts without terminators, which
// gives a 16-byte header. The lengths count UTF-8 bytes, not characters. Nothing is checked here,
// so the tests can also use it to build records that the decoder must refuse.
std::string record(const std::string& id, const std::string& name) {
    return "KOVAPRF2" + u32le(static_cast<std::uint32_t>(id.size())) + u32le(static_cast<std::uint32_t>(name.size())) +
           id + name;
}

TEST(PreferredOutputCodec, EncodesTheBinaryRecord) {
    std::string bytes;
    ASSERT_TRUE(encodePreferredOutput({u"{0.0.0.00000000}.{abc}", u"Speakers (Sim) \u00e9"}, bytes));
    EXPECT_EQ(bytes, record("{0.0.0.00000000}.{abc}", "Speakers (Sim) \xC3\xA9"));
    // An empty name is allowed, unlike an empty id: 16 header bytes plus the 2 bytes of the id
    // make 18.
    ASSERT_TRUE(encodePreferredOutput({u"id", u""}, bytes));
    EXPECT_EQ(bytes.size(), 16u + 2u);

    EXPECT_FALSE(encodePreferredOutput({u"", u"name"}, bytes));
    // The explicit length 3 keeps the embedded NUL, since a string built from the bare literal
    // would stop at it.
    EXPECT_FALSE(encodePreferredOutput({std::u16string(u"a\0b", 3), u""}, bytes));
    EXPECT_FALSE(encodePreferredOutput({u"id", std::u16string(u"n\0", 2)}, bytes));
    EXPECT_FALSE(encodePreferredOutput({std::u16string(1, u'\xD800'), u""}, bytes));  // unpaired surrogate
    // This is the largest record that fits: 16 + 32752 = 32768 bytes, the same limit the file
    // reader has. One more byte of name on the next line makes 32769 and is refused.
    EXPECT_TRUE(encodePreferredOutput({std::u16string(32752, u'a'), u""}, bytes));
    EXPECT_FALSE(encodePreferredOutput({std::u16string(32752, u'a'), u"b"}, bytes));
}

// Input that starts with the magic must be a complete record, and a cut header is not retried as a
// plain id. Other text is taken as an older plain id, with a leading BOM and trailing line ends
// removed. In the wrap case 0xFFFFFFFF + 2 is 1 in 32 bits, which would match the single payload
// byte if the lengths were added without widening. A name that is not valid UTF-8 costs just the
// name, while such an id refuses the record.
TEST(PreferredOutputCodec, DecodesCurrentAndOlderFormsAndRefusesDamage) {
    struct Case {
        const char* label;
        std::string bytes;
        bool accepted;
        std::u16string id;
        std::u16string name;
    };
    const std::string good = record("dev-1", "Speakers");
    const Case cases[] = {
        {"current", good, true, u"dev-1", u"Speakers"},
        {"empty name", record("dev-1", ""), true, u"dev-1", u""},
        {"one byte short", good.substr(0, good.size() - 1), false, u"", u""},
        {"one byte long", good + "x", false, u"", u""},
        {"NUL in id", record(std::string("de\0v", 4), "n"), false, u"", u""},
        {"NUL in name", record("dev", std::string("n\0", 2)), false, u"", u""},
        {"zero id length", record("", "name"), false, u"", u""},
        {"lengths past the cap", "KOVAPRF2" + u32le(32752) + u32le(1) + std::string(32753, 'a'), false, u"", u""},
        {"huge lengths wrap", "KOVAPRF2" + u32le(0xFFFFFFFF) + u32le(2) + "x", false, u"", u""},
        {"invalid UTF-8 id", record("\xFF\xFE", "n"), false, u"", u""},
        {"invalid UTF-8 name", record("dev", "\xC3"), true, u"dev", u""},
        {"plain id with CRLF", "{0.0.0.1}.{x}\r\n", true, u"{0.0.0.1}.{x}", u""},
        {"plain id with BOM", "\xEF\xBB\xBF{0.0.0.1}.{x}\n\n", true, u"{0.0.0.1}.{x}", u""},
        {"plain only line ends", "\r\n", false, u"", u""},
        {"plain with NUL", std::string("ab\0", 3), false, u"", u""},
        {"header cut short", "KOVAPRF2" + u32le(5), false, u"", u""},
        {"magic alone", "KOVAPRF2", false, u"", u""},
        {"empty", "", false, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The old values must be gone after success, so a record with an empty name has to clear
        // deviceName as well.
        PreferredOutput out{u"stale", u"stale"};
        EXPECT_EQ(parsePreferredOutput(c.bytes, out), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(out.deviceId, c.id);
            EXPECT_EQ(out.deviceName, c.name);
        }
    }
}

class PreferredOutputFile : public test::SimWorldTest {
protected:
    // A host path to the file that preferredOutputPath() names inside the simulated world, so
    // tests can place and inspect bytes without the code under test.
    std::string mainPath() { return world.kovaDataDir() + "/preferred_output.txt"; }
    std::string backupPath() { return mainPath() + ".bak"; }
};

// Failed and None are kept apart: None needs both files to be absent, while a damaged file with
// nothing usable beside it gives Failed. A missing main file with a torn backup is therefore
// Failed too.
TEST_F(PreferredOutputFile, LoadFallsBackToTheBackup) {
    struct Case {
        const char* label;
        std::optional<std::string> main;  // nullopt = missing
        std::optional<std::string> backup;
        PreferredOutputState state;
        const char16_t* id;
    };
    const std::string good = record("main-dev", "Main");
    const std::string older = record("old-dev", "Old");
    // The cut takes 3 bytes from the end of the name, so the lengths in the header promise more
    // than the file holds.
    const std::string torn = good.substr(0, good.size() - 3);
    // 40000 bytes are above the 32768-byte limit, so the size alone refuses this otherwise
    // plausible plain id.
    const std::string big(40000, 'a');
    const Case cases[] = {
        {"main good", good, older, PreferredOutputState::Loaded, u"main-dev"},
        {"main torn, backup good", torn, older, PreferredOutputState::Loaded, u"old-dev"},
        {"main missing, backup good", std::nullopt, older, PreferredOutputState::Loaded, u"old-dev"},
        {"neither", std::nullopt, std::nullopt, PreferredOutputState::None, u""},
        {"main too big, no backup", big, std::nullopt, PreferredOutputState::Failed, u""},
        {"main empty, no backup", std::string(), std::nullopt, PreferredOutputState::Failed, u""},
        {"main missing, backup torn", std::nullopt, torn, PreferredOutputState::Failed, u""},
        {"both torn", torn, torn, PreferredOutputState::Failed, u""},
    };
    for (const Case& c : cases) {
        // Both files are removed before a case writes its own, otherwise a nullopt entry would see
        // the files of the case before.
        SCOPED_TRACE(c.label);
        ::unlink(mainPath().c_str());
        ::unlink(backupPath().c_str());
        if (c.main) test::writeFile(mainPath(), *c.main);
        if (c.backup) test::writeFile(backupPath(), *c.backup);
        const PreferredOutputLoad load = loadPreferredOutput();
        EXPECT_EQ(load.state, c.state);
        // The id is compared in the failing cases as well, where it must come back empty.
        EXPECT_EQ(load.output.deviceId, c.id);
        // Loading never changes the files.
        EXPECT_EQ(test::fileExists(mainPath()), c.main.has_value());
        if (c.main) {
            EXPECT_EQ(test::readFile(mainPath()), *c.main);
        }
    }
}

// A main path that exists but cannot be opened differs from a missing or damaged one: the good
// backup is not used, and a save is refused without touching it.
TEST_F(PreferredOutputFile, UnreadableMainFailsWithoutTryingTheBackup) {
    ASSERT_EQ(::mkdir(mainPath().c_str(), 0755), 0);  // a folder cannot be opened as the file
    test::writeFile(backupPath(), record("old-dev", ""));
    EXPECT_EQ(loadPreferredOutput().state, PreferredOutputState::Failed);
    EXPECT_FALSE(savePreferredOutput(u"new", u"New"));
    EXPECT_EQ(test::readFile(backupPath()), record("old-dev", ""));
}

TEST_F(PreferredOutputFile, SaveBacksUpOnlyAnAcceptedMainFile) {
    ASSERT_TRUE(savePreferredOutput(u"first", u"First"));
    EXPECT_EQ(test::readFile(mainPath()), record("first", "First"));
    // There was no earlier main file, so the first save has nothing to back up.
    EXPECT_FALSE(test::fileExists(backupPath()));

    // An accepted older-form main file is copied byte for byte.
    test::writeFile(mainPath(), "\xEF\xBB\xBFlegacy-id\r\n");
    ASSERT_TRUE(savePreferredOutput(u"second", u""));
    EXPECT_EQ(test::readFile(backupPath()), "\xEF\xBB\xBFlegacy-id\r\n");
    EXPECT_EQ(test::readFile(mainPath()), record("second", ""));

    // A refused main file leaves the backup as it was.
    test::writeFile(mainPath(), record("second", "").substr(0, 18));
    ASSERT_TRUE(savePreferredOutput(u"third", u"Third"));
    EXPECT_EQ(test::readFile(backupPath()), "\xEF\xBB\xBFlegacy-id\r\n");
    EXPECT_EQ(test::readFile(mainPath()), record("third", "Third"));

    // A refused record writes nothing at all.
    EXPECT_FALSE(savePreferredOutput(u"", u"x"));
    EXPECT_EQ(test::readFile(mainPath()), record("third", "Third"));

    const PreferredOutputLoad load = loadPreferredOutput();
    EXPECT_EQ(load.state, PreferredOutputState::Loaded);
    EXPECT_EQ(load.output.deviceId, u"third");
    EXPECT_EQ(load.output.deviceName, u"Third");
}

// A missing folder counts as a missing file. Sizes from 1 to 32768 pass the size check whatever
// the content is, as judging the bytes is left to the parser.
TEST_F(PreferredOutputFile, ReadStatusTable) {
    std::string bytes;
    const std::u16string path = preferredOutputPath();
    EXPECT_EQ(readPreferredOutputFile(path, bytes), kPreferredFileMissing);
    EXPECT_EQ(readPreferredOutputFile(u"C:\\no\\such\\folder\\f", bytes), kPreferredFileMissing);
    test::writeFile(mainPath(), "");
    EXPECT_EQ(readPreferredOutputFile(path, bytes), kPreferredFileBadSize);
    test::writeFile(mainPath(), std::string(32768, 'x'));
    EXPECT_EQ(readPreferredOutputFile(path, bytes), kPreferredFileRead);
    EXPECT_EQ(bytes.size(), 32768u);
    test::writeFile(mainPath(), std::string(32769, 'x'));
    EXPECT_EQ(readPreferredOutputFile(path, bytes), kPreferredFileBadSize);
    // The earlier read left 32768 bytes in the string, so this shows that a refused size also
    // clears the output.
    EXPECT_TRUE(bytes.empty());
}

TEST(PreferredOutputPath, UnavailableWithoutLocalAppData) {
    // The world is created by hand because this test changes its environment. The variable is set
    // again at the end, since the environment belongs to the whole process.
    test::SimWorld world;
    ::unsetenv("LOCALAPPDATA");
    // EXPECT does not leave the test on failure, so the line that restores the variable is still
    // reached.
    EXPECT_EQ(loadPreferredOutput().state, PreferredOutputState::Failed);
    EXPECT_FALSE(savePreferredOutput(u"id", u""));
    ::setenv("LOCALAPPDATA", test::SimWorld::kLocalAppData, 1);
}

}  // namespace
}  // namespace kova
