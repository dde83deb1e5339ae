/*
 * Writes, damages, locks and quarantines plug-in state files and checks what the reader and the
 * writer make of them. The tests work on one file, chain0.bin, under two names: path is the
 * Windows form handed to the code under test, host the real location used to plant and inspect
 * bytes. A write turns a valid previous file of the same plug-in into chain0.bin.bak, and a read
 * falls back to that backup when the main file is unusable. Quarantine moves both aside under a
 * time-stamped suffix, and pruning later removes old ones.
 */
#include "engine/process/hosted_state/hosted_state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/process/hosted_state/hosted_state_format.h"
#include "kova/platform/files/file_system.h"
#include "engine/process/tests/share_holder.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {
namespace p = kova::platform;

bool stateFileExists(const std::string& path) { return std::filesystem::exists(path); }

// Least significant byte first, whatever the byte order of the host: 0x0102 gives 02 01 00 00.
std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

// Lays out a 24-byte header by hand: magic at 0, version at 4, identity length at 8, path length
// at 12 and the 64-bit chunk length at 16. The three parts follow directly, with no checksum.
std::string versionOne(const std::string& identity, const std::string& path, const std::string& chunk) {
    return "KOIS" + le32(1) + le32(static_cast<std::uint32_t>(identity.size())) +
           le32(static_cast<std::uint32_t>(path.size())) + le64(chunk.size()) + identity + path + chunk;
}

// Takes the header from the production encoder, which is given all three parts and not just their
// lengths, since version two also carries a checksum.
std::string versionTwo(const std::string& identity, const std::string& path, const std::string& chunk) {
    return encodeHostedStateHeader(identity, path, chunk) + identity + path + chunk;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class HostedStateFile : public test::SimWorldTest {
protected:
    void SetUp() override {
        dir = std::string(test::SimWorld::kLocalAppData) + "\\KOVA";
        hostDir = world.kovaDataDir();
        path = u"C:\\Users\\user\\AppData\\Local\\KOVA\\chain0.bin";
        host = hostDir + "/chain0.bin";
    }
    // Some tests fix the clock; resetting it here keeps later tests from inheriting that time.
    void TearDown() override { setUnixTimeForTesting(0); }

    bool read(std::string& chunk, StateReadKind& kind, std::string& error, const std::string& identity = "id",
              const std::string& pluginPath = "pp") {
        // Starts with leftover bytes: a failed read has to empty the vector, which callers check
        // through chunk.
        std::vector<std::uint8_t> bytes{1, 2, 3};
        const bool ok = readHostedStateFile(path, identity, pluginPath, bytes, &error, &kind);
        chunk = text(bytes);
        return ok;
    }

    std::string dir;
    std::string hostDir;
    std::u16string path;
    std::string host;
};

TEST_F(HostedStateFile, SmallAndLargeChunksReadBackByteExact) {
    // Seventeen bytes past 3 MiB, so the size is no multiple of a usual block size. The i >> 9
    // term changes the pattern every 512 bytes, which makes swapped or repeated neighbouring
    // blocks visible.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 9));
    // The explicit length of 3 keeps the zero bytes; without it the string would end at the first
    // one and be empty.
    for (const std::string& chunk : {std::string("x"), std::string("\0\xff\0", 3), large}) {
        std::string error;
        ASSERT_TRUE(writeHostedStateFile(path, "id", "pp", chunk, &error)) << error;
        EXPECT_EQ(test::readFile(host), versionTwo("id", "pp", chunk));
        std::string back;
        StateReadKind kind = StateReadKind::Invalid;
        ASSERT_TRUE(read(back, kind, error)) << error;
        EXPECT_EQ(kind, StateReadKind::Ok);
        EXPECT_TRUE(back == chunk);
    }
}

TEST_F(HostedStateFile, WriterRefusals) {
    struct Case {
        std::u16string path;
        std::string identity;
        std::string pluginPath;
        std::string chunk;
        const char* error;
    } cases[] = {
        {u"", "id", "pp", "c", "state destination path is empty"},
        {path, std::string(262145, 'i'), "pp", "c", "plugin identity exceeds the 256 KiB state-file cap"},
        {path, "id", std::string(262145, 'p'), "c", "plugin path exceeds the 256 KiB state-file cap"},
        {path, "id", "pp", "", "plugin state chunk is empty"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(writeHostedStateFile(c.path, c.identity, c.pluginPath, c.chunk, &error));
        EXPECT_EQ(error, c.error);
        // A refused write must not leave even an empty file behind.
        EXPECT_FALSE(stateFileExists(host));
    }
    std::string error;
    // 262144 bytes is exactly 256 KiB and is accepted; the 262145 used above is one too many.
    EXPECT_TRUE(writeHostedStateFile(path, std::string(262144, 'i'), std::string(262144, 'p'), "c", &error)) << error;
}

TEST_F(HostedStateFile, VersionOneIsReadAndBecomesTheBackupOfTheNextWrite) {
    const std::string old = versionOne("id", "pp", "old state");
    test::writeFile(host, old);
    std::string chunk;
    std::string error;
    StateReadKind kind;
    ASSERT_TRUE(read(chunk, kind, error)) << error;
    EXPECT_EQ(chunk, "old state");
    ASSERT_TRUE(writeHostedStateFile(path, "id", "pp", "new state", &error)) << error;
    // The backup is the old file byte for byte, still in version one, not a re-encoded copy.
    EXPECT_EQ(test::readFile(host + ".bak"), old);
    EXPECT_EQ(test::readFile(host), versionTwo("id", "pp", "new state"));
}

TEST_F(HostedStateFile, OnlyAValidGenerationOfTheSamePluginIsBackedUp) {
    const std::string olderBackup = versionTwo("id", "pp", "older");
    struct Case {
        const char* label;
        std::string current;
    } cases[] = {
        {"another identity", versionTwo("other", "pp", "theirs")},
        {"another plug-in path", versionTwo("id", "elsewhere", "theirs")},
        {"damaged checksum", versionTwo("id", "pp", "ours").substr(0, 40) + "X"},
        {"truncated", versionTwo("id", "pp", "ours").substr(0, 30)},
    };
    for (const Case& c : cases) {
        test::writeFile(host, c.current);
        // The planted backup must survive the write: replacing it with a foreign or broken current
        // file would lose the last usable state. The write itself still goes through.
        test::writeFile(host + ".bak", olderBackup);
        std::string error;
        ASSERT_TRUE(writeHostedStateFile(path, "id", "pp", "fresh", &error)) << c.label << ": " << error;
        EXPECT_EQ(test::readFile(host + ".bak"), olderBackup) << c.label;
        EXPECT_EQ(test::readFile(host), versionTwo("id", "pp", "fresh")) << c.label;
    }
}

TEST_F(HostedStateFile, DamagedGenerationsFallBackToTheBackup) {
    const std::string good = versionTwo("id", "pp", "current chunk");
    std::string flipped = good;
    // The length stays right, so it takes the checksum to notice this change.
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    std::string badVersion = good;
    // Byte 4 is the low byte of the version field.
    badVersion[4] = 3;
    std::string hugeLength = good;
    // Puts 536870913, one more than 512 MiB, into the chunk length at offset 16.
    hugeLength.replace(16, 8, le64(536870913));
    struct Case {
        const char* label;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"one byte short", good.substr(0, good.size() - 1), "state file length does not match its header"},
        {"one byte long", good + "x", "state file length does not match its header"},
        {"bit flip", flipped, "state file checksum does not match its payload"},
        {"wrong magic", "KOIZ" + good.substr(4), "state file has an unsupported magic or version"},
        {"wrong version", badVersion, "state file has an unsupported magic or version"},
        {"oversized length", hugeLength, "state file contains an out-of-range length"},
        {"empty chunk", versionTwo("id", "pp", "").substr(0, 36), "state file contains an empty state chunk"},
        {"foreign identity", versionTwo("zz", "pp", "current chunk"), "state-file plugin identity does not match"},
        {"cut inside the header", good.substr(0, 10), "ReadFile(state header) failed (Win32 error 38)"},
    };
    // Each case is read twice: first without a backup, to see the exact error, then with one, to
    // see that the older chunk is returned and the error text cleared.
    for (const Case& c : cases) {
        test::writeFile(host, c.bytes);
        // The previous case left a backup behind, which would rescue this read.
        std::remove((host + ".bak").c_str());
        std::string chunk;
        std::string error;
        StateReadKind kind;
        EXPECT_FALSE(read(chunk, kind, error)) << c.label;
        EXPECT_EQ(kind, StateReadKind::Invalid) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
        EXPECT_TRUE(chunk.empty()) << c.label;

        test::writeFile(host + ".bak", versionTwo("id", "pp", "previous chunk"));
        ASSERT_TRUE(read(chunk, kind, error)) << c.label;
        EXPECT_EQ(chunk, "previous chunk") << c.label;
        EXPECT_EQ(error, "") << c.label;
    }
}

TEST_F(HostedStateFile, MissingAndLockedGenerations) {
    std::string chunk;
    std::string error;
    StateReadKind kind;
    // Neither the file nor a backup exists yet. Missing is kept apart from Invalid, so a caller
    // can tell a first start from damage; Win32 error 2 means file not found.
    EXPECT_FALSE(read(chunk, kind, error));
    EXPECT_EQ(kind, StateReadKind::Missing);
    EXPECT_EQ(error, "CreateFileW(state) failed (Win32 error 2)");

    // A truncated main and a backup locked past the retries: I/O outranks invalid.
    test::writeFile(host, versionTwo("id", "pp", "main").substr(0, 30));
    test::writeFile(host + ".bak", versionTwo("id", "pp", "backup"));
    {
        test::ShareHolder lock(path + u".bak", 0);
        ASSERT_TRUE(lock.held());
        EXPECT_FALSE(read(chunk, kind, error));
        EXPECT_EQ(kind, StateReadKind::IoError);
        // The kind comes from the locked backup, while the text still describes the main file.
        EXPECT_EQ(error, "ReadFile(state checksum) failed (Win32 error 38)");
    }
    // A main locked past the retries and a valid backup: the older chunk.
    test::writeFile(host, versionTwo("id", "pp", "main"));
    // The backup written above is still there, and its lock ended with the block, so it can now
    // stand in for the main file.
    test::ShareHolder lock(path, 0);
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(read(chunk, kind, error)) << error;
    EXPECT_EQ(chunk, "backup");
}

TEST_F(HostedStateFile, QuarantineRefusesAChangedFile) {
    std::string error;
    ASSERT_TRUE(writeHostedStateFile(path, "id", "pp", "one", &error));
    const FileStamp stamp = fileStamp(path);
    ASSERT_TRUE(stamp.exists);
    // The longer chunk makes the new file differ from the stamped one in size as well, so the test
    // does not hang on the resolution of file times.
    ASSERT_TRUE(writeHostedStateFile(path, "id", "pp", "a longer chunk", &error));
    // A leftover name, so that its clearing on refusal can be seen.
    std::u16string moved = u"stale";
    EXPECT_FALSE(quarantineStateFile(path, stamp, &moved, &error));
    EXPECT_EQ(error, "state file changed after the failed apply; not quarantined");
    EXPECT_TRUE(moved.empty());
    // A file that has vanished since the stamp was taken counts as changed too.
    std::remove(host.c_str());
    EXPECT_FALSE(quarantineStateFile(path, stamp, &moved, &error));
    EXPECT_EQ(error, "state file changed after the failed apply; not quarantined");
}

TEST_F(HostedStateFile, QuarantineInOneSecondTakesTheNextSuffixForFileAndBackup) {
    setUnixTimeForTesting(1700000000);
    // The clock stands still, so the second round finds the first name taken and moves on to .1.
    // File and backup get the same suffix, which keeps them recognisable as one generation.
    for (const char* suffix : {".quarantine.1700000000", ".quarantine.1700000000.1"}) {
        test::writeFile(host, versionTwo("id", "pp", "bad"));
        test::writeFile(host + ".bak", versionTwo("id", "pp", "older"));
        std::u16string moved;
        std::string error;
        ASSERT_TRUE(quarantineStateFile(path, fileStamp(path), &moved, &error)) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(moved, path + std::u16string(suffix, suffix + std::char_traits<char>::length(suffix)));
        EXPECT_TRUE(stateFileExists(host + suffix));
        EXPECT_TRUE(stateFileExists(host + ".bak" + suffix));
        EXPECT_FALSE(stateFileExists(host));
        EXPECT_FALSE(stateFileExists(host + ".bak"));
    }
}

TEST_F(HostedStateFile, PruneKeepsEightGenerationsAndNothingOlderThanNinetyDays) {
    const std::uint64_t now = 1700000000;
    setUnixTimeForTesting(now);
    // Ten generations, each a file and its backup, the newest carrying a same-second counter.
    for (int g = 0; g < 10; ++g) {
        const std::string stamp = ".quarantine." + std::to_string(now - 100 * static_cast<std::uint64_t>(g));
        test::writeFile(host + stamp, "x");
        test::writeFile(host + ".bak" + stamp, "x");
    }
    test::writeFile(host + ".quarantine." + std::to_string(now) + ".1", "x");
    // 91 days is one past the limit, so this file has to go because of its age.
    const std::string ancient = ".quarantine." + std::to_string(now - 91ull * 86400);
    test::writeFile(host + ancient, "x");
    // Two near misses that must stay: a suffix that is not a number, and a file whose name merely
    // begins with chain0.bin.
    test::writeFile(host + ".quarantine.12x", "not ours");
    test::writeFile(hostDir + "/chain0.binary.quarantine.5", "not ours");
    // 11 generations within 90 days: the three oldest go (a file and its backup each), and the old one.
    EXPECT_EQ(pruneStateQuarantine(path), 3u * 2u + 1u);
    EXPECT_TRUE(stateFileExists(host + ".quarantine." + std::to_string(now) + ".1"));
    EXPECT_TRUE(stateFileExists(host + ".quarantine." + std::to_string(now - 600)));
    EXPECT_TRUE(stateFileExists(host + ".bak.quarantine." + std::to_string(now - 600)));
    EXPECT_FALSE(stateFileExists(host + ".quarantine." + std::to_string(now - 700)));
    EXPECT_FALSE(stateFileExists(host + ".bak.quarantine." + std::to_string(now - 900)));
    EXPECT_FALSE(stateFileExists(host + ancient));
    EXPECT_TRUE(stateFileExists(host + ".quarantine.12x"));
    EXPECT_TRUE(stateFileExists(hostDir + "/chain0.binary.quarantine.5"));
}

TEST_F(HostedStateFile, QuarantineOfAMissingFileSucceedsWithoutLogging) {
    testing::internal::CaptureStdout();
    // A default stamp stands for a file that was absent, so there is nothing to move and the call
    // succeeds. quarantineStateFile, in contrast, refuses when a file stamped as existing is gone.
    EXPECT_TRUE(logStateQuarantine(path, FileStamp{}, u"effect", 3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    setUnixTimeForTesting(1700000000);
    // Three bytes that form no valid state file are enough here: quarantine works from the stamp
    // and does not need readable contents.
    test::writeFile(host, "bad");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(logStateQuarantine(path, fileStamp(path), u"effect", 3));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Engine] Quarantined unusable effect state (cable 3) as C:\\Users\\user\\AppData\\Local\\KOVA"
                       "\\chain0.bin.quarantine.1700000000\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace kova
