/*
 * Exercises loading and saving of the session manifest against real files in a simulated data
 * folder. Tests write the main file and its .bak copy through host paths, and the code under test
 * reaches the same files through its UTF-16 path. Unreadable files are produced by holding them
 * open with a share mode that shuts readers out. Together the cases fix which generation is
 * loaded, what becomes of the previous main file on a save, and the size limit in both directions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/files/file_system.h"
#include "engine/process/tests/share_holder.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {
namespace p = kova::platform;

// Tells whether the host can open the file for reading; the content is not looked at.
bool manifestFileExists(const std::string& path) { return std::ifstream(path).good(); }

// The number goes into both the monitor bus and the bus id, so manifests made with different
// numbers serialize differently and the loaded one can be told from monitorBus. It must lie
// between 0 and 9 to pass validation.
SessionManifest sessionWithMonitor(std::int32_t bus) {
    SessionManifest manifest;
    manifest.monitorBus = bus;
    manifest.buses.push_back({"bus-" + std::to_string(bus), 1.0f, false, "", true});
    return manifest;
}

class SessionManifestFile : public test::SimWorldTest {
protected:
    void SetUp() override {
        // An empty path means the data folder could not be resolved. The fatal check then keeps
        // the test body from running.
        path = sessionManifestPath();
        ASSERT_FALSE(path.empty());
        // The same file as path, spelled for the host. The two must be kept in step if the file
        // name changes.
        mainHost = world.kovaDataDir() + "/engine_session.ndjson";
        backupHost = mainHost + ".bak";
    }

    std::u16string path;
    std::string mainHost;
    std::string backupHost;
};

// An Unreadable file holds valid text and fails because of sharing, whereas a Corrupt one can be
// opened but fails its checksum. The numeric values also form the case label.
enum class Gen { Missing, Valid, Corrupt, Unreadable };

// A usable main file wins, and otherwise a usable backup is loaded without an error text. When
// neither can be used, the main file's status and text are reported, unless main is missing, in
// which case the backup's are. So Corrupt with Unreadable gives Invalid, and the reverse gives
// Unreadable.
TEST_F(SessionManifestFile, LoadFallsBackToTheBackupMatrix) {
    struct Case {
        Gen main;
        Gen backup;
        ManifestLoadStatus status;
        std::int32_t monitor;  // which generation was loaded: 1 main, 2 backup
        const char* error;
    } cases[] = {
        {Gen::Missing, Gen::Missing, ManifestLoadStatus::Missing, 0, ""},
        {Gen::Missing, Gen::Valid, ManifestLoadStatus::Loaded, 2, ""},
        {Gen::Missing, Gen::Corrupt, ManifestLoadStatus::Invalid, 0, "session manifest checksum does not match"},
        {Gen::Missing, Gen::Unreadable, ManifestLoadStatus::Unreadable, 0, "could not open session manifest"},
        {Gen::Valid, Gen::Missing, ManifestLoadStatus::Loaded, 1, ""},
        {Gen::Valid, Gen::Corrupt, ManifestLoadStatus::Loaded, 1, ""},
        {Gen::Corrupt, Gen::Missing, ManifestLoadStatus::Invalid, 0, "session manifest checksum does not match"},
        {Gen::Corrupt, Gen::Valid, ManifestLoadStatus::Loaded, 2, ""},
        {Gen::Corrupt, Gen::Unreadable, ManifestLoadStatus::Invalid, 0, "session manifest checksum does not match"},
        {Gen::Unreadable, Gen::Valid, ManifestLoadStatus::Loaded, 2, ""},
        {Gen::Unreadable, Gen::Missing, ManifestLoadStatus::Unreadable, 0, "could not open session manifest"},
        {Gen::Unreadable, Gen::Corrupt, ManifestLoadStatus::Unreadable, 0, "could not open session manifest"},
    };
    for (const Case& c : cases) {
        // Earlier cases leave files behind, and a Missing entry writes nothing, so both names must
        // be cleared first.
        std::remove(mainHost.c_str());
        std::remove(backupHost.c_str());
        auto make = [](const std::string& host, Gen gen, std::int32_t monitor) {
            if (gen == Gen::Missing) return;
            std::string text = serializeSessionManifest(sessionWithMonitor(monitor));
            // Changes the first bus id from "bus-" to "Bus-" and keeps the length. The stored
            // checksum no longer fits, and that is reported before the bus id itself is judged.
            if (gen == Gen::Corrupt) text[text.find("bus-")] = 'B';
            test::writeFile(host, text);
        };
        make(mainHost, c.main, 1);
        make(backupHost, c.backup, 2);
        // The holders stay open until the end of the loop body, so they are in force during the
        // load. Leaving out FILE_SHARE_READ makes a later open for reading fail, while the other
        // files are held with reading allowed.
        test::ShareHolder mainHolder(path, c.main == Gen::Unreadable ? p::FILE_SHARE_DELETE : p::FILE_SHARE_READ);
        test::ShareHolder backupHolder(path + u".bak", c.backup == Gen::Unreadable ? 0 : p::FILE_SHARE_READ);
        SessionManifest out;
        // Set to 0 because a load that finds nothing usable is expected to leave 0, while a loaded
        // generation brings 1 or 2.
        out.monitorBus = 0;
        // The old text must be replaced by an empty one when the load succeeds or both files are
        // missing.
        std::string error = "stale";
        const ManifestLoadStatus status = loadSessionManifest(path, out, &error);
        // Main is the tens digit and backup the units, so 23 means Corrupt main with Unreadable
        // backup.
        const int label = static_cast<int>(c.main) * 10 + static_cast<int>(c.backup);
        EXPECT_EQ(status, c.status) << label;
        EXPECT_EQ(error, c.error) << label;
        EXPECT_EQ(out.monitorBus, c.monitor) << label;
    }
}

TEST_F(SessionManifestFile, SavingOverAValidMainCopiesItByteForByte) {
    std::string error;
    ASSERT_TRUE(saveSessionManifest(path, sessionWithMonitor(1), &error)) << error;
    // The first save found no main file, so no backup may appear.
    EXPECT_FALSE(manifestFileExists(backupHost));
    const std::string first = test::readFile(mainHost);
    ASSERT_TRUE(saveSessionManifest(path, sessionWithMonitor(2), &error)) << error;
    // Compared with the bytes read before the second save, so re-serializing into something merely
    // equivalent would not be hidden.
    EXPECT_EQ(test::readFile(backupHost), first);
    EXPECT_EQ(test::readFile(mainHost), serializeSessionManifest(sessionWithMonitor(2)));
}

// Copying the damaged main file would destroy the last good generation, so manifest 3 has to stay
// in the backup while manifest 4 becomes the main file.
TEST_F(SessionManifestFile, SavingOverACorruptMainKeepsTheOldBackup) {
    test::writeFile(mainHost, "damaged");
    const std::string backup = serializeSessionManifest(sessionWithMonitor(3));
    test::writeFile(backupHost, backup);
    std::string error;
    ASSERT_TRUE(saveSessionManifest(path, sessionWithMonitor(4), &error)) << error;
    EXPECT_EQ(test::readFile(backupHost), backup);
    EXPECT_EQ(test::readFile(mainHost), serializeSessionManifest(sessionWithMonitor(4)));
}

TEST_F(SessionManifestFile, AnInvalidManifestWritesNothing) {
    std::string error;
    ASSERT_TRUE(saveSessionManifest(path, sessionWithMonitor(1), &error)) << error;
    const std::string before = test::readFile(mainHost);
    SessionManifest bad = sessionWithMonitor(1);
    // The highest accepted bus is 9, so 12 fails validation.
    bad.monitorBus = 12;
    EXPECT_FALSE(saveSessionManifest(path, bad, &error));
    EXPECT_EQ(error, "monitor bus is out of range");
    EXPECT_EQ(test::readFile(mainHost), before);
    // The main file was valid and would have been copied by a normal save. No backup here shows
    // that the manifest is refused before the files are touched.
    EXPECT_FALSE(manifestFileExists(backupHost));
}

// A main file that cannot be read cannot be judged either, so it may be the newest good session.
// The save renames it instead of overwriting it or copying it to the backup.
TEST_F(SessionManifestFile, AnUnreadableMainIsKeptAsideNotOverwritten) {
    std::string error;
    ASSERT_TRUE(saveSessionManifest(path, sessionWithMonitor(1), &error)) << error;
    const std::string newest = test::readFile(mainHost);
    {
        // A reader-refusing holder that still allows renames: the save moves the file aside.
        test::ShareHolder holder(path, p::FILE_SHARE_DELETE);
        // Without a held file the save would take the ordinary path and the test would prove
        // nothing.
        ASSERT_TRUE(holder.held());
        ASSERT_TRUE(saveSessionManifest(path, sessionWithMonitor(2), &error)) << error;
    }
    EXPECT_FALSE(manifestFileExists(backupHost));
    EXPECT_EQ(test::readFile(mainHost), serializeSessionManifest(sessionWithMonitor(2)));
    p::WIN32_FIND_DATAW found{};
    // The end of the new name is left to a wildcard, so the test relies on just the part before
    // it.
    const std::u16string pattern = path + u".unreadable.*";
    p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &found);
    // Must stop the test here, because the invalid value may not be passed to FindClose and found
    // would hold no name.
    ASSERT_NE(find, p::INVALID_HANDLE_VALUE);
    p::FindClose(find);
    // Narrows the UTF-16 name unit by unit, which keeps it intact as long as its characters are
    // ASCII.
    const std::string asideName(found.cFileName, found.cFileName + std::char_traits<char16_t>::length(found.cFileName));
    EXPECT_EQ(test::readFile(world.kovaDataDir() + "/" + asideName), newest);
}

TEST_F(SessionManifestFile, AnUnreadableMainThatCannotBeMovedFailsTheSave) {
    std::string error;
    ASSERT_TRUE(saveSessionManifest(path, sessionWithMonitor(1), &error)) << error;
    const std::string newest = test::readFile(mainHost);
    // Share mode 0 refuses renaming as well as reading, so the way out used in the previous test
    // is closed.
    test::ShareHolder holder(path, 0);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(saveSessionManifest(path, sessionWithMonitor(2), &error));
    EXPECT_EQ(error, "could not keep the unreadable session manifest aside");
    // The main file must still hold manifest 1: losing the new session is preferred to losing one
    // that could not be read.
    EXPECT_EQ(test::readFile(mainHost), newest);
}

// Fills a manifest to exactly 8 MiB, which must be saved and read back, and then goes one byte
// over on the writing and the reading side.
TEST_F(SessionManifestFile, EightMebibytesIsTheLimitBothWays) {
    SessionManifest manifest;
    for (std::uint32_t i = 0; i < 40; ++i) {
        SessionManifestPlugin plugin;
        // Spreads 40 plugins over cables 0 to 3 with ten positions each, so plugin 27 sits at
        // cable 2, position 7. Positions have to run without gaps for the manifest to be valid.
        plugin.cable = i / 10;
        plugin.position = i % 10;
        plugin.instanceId = "fx" + std::to_string(i);
        // 40 times 209000 is 8360000 bytes, which leaves 28608 of the 8388608 for the rest of the
        // records and the final padding.
        plugin.identity = std::string(209000, 'a');
        manifest.plugins.push_back(plugin);
    }
    // The checksum line has a fixed length, so growing one identity grows the file exactly.
    const std::size_t size = serializeSessionManifest(manifest).size();
    ASSERT_LT(size, kManifestMaxBytes);
    // The letter needs no JSON escape, so each one appended adds one byte to the file.
    manifest.plugins.back().identity.append(kManifestMaxBytes - size, 'b');
    const std::string exact = serializeSessionManifest(manifest);
    ASSERT_EQ(exact.size(), kManifestMaxBytes);
    std::string error;
    ASSERT_TRUE(saveSessionManifest(path, manifest, &error)) << error;
    SessionManifest read;
    ASSERT_EQ(parseSessionManifest(path, read, &error, nullptr), ManifestLoadStatus::Loaded) << error;
    // The last identity carries the padding and is the one to show a cut near the limit.
    EXPECT_EQ(read.plugins.back().identity, manifest.plugins.back().identity);

    manifest.plugins.back().identity.push_back('c');
    EXPECT_FALSE(saveSessionManifest(path, manifest, &error));
    EXPECT_EQ(error, "manifest exceeds size limit");
    // The extra byte would also spoil the text after the checksum line, but the size is checked
    // first and gives the error.
    test::writeFile(mainHost, exact + "x");
    EXPECT_EQ(parseSessionManifest(path, read, &error, nullptr), ManifestLoadStatus::Invalid);
    EXPECT_EQ(error, "invalid session manifest size");
    // An empty file exists, so it is Invalid and not Missing, and it shares the error text of the
    // oversized one.
    test::writeFile(mainHost, "");
    EXPECT_EQ(parseSessionManifest(path, read, &error, nullptr), ManifestLoadStatus::Invalid);
    EXPECT_EQ(error, "invalid session manifest size");
}

TEST_F(SessionManifestFile, ParseHandsOutTheExactFileText) {
    // Holds the serializer's text as it is, with a lone line feed at the end of each line.
    std::string crlf = serializeSessionManifest(sessionWithMonitor(1));
    test::writeFile(mainHost, crlf);
    SessionManifest out;
    std::string text;
    std::string error;
    ASSERT_EQ(parseSessionManifest(path, out, &error, &text), ManifestLoadStatus::Loaded) << error;
    // The caller gets the bytes of the file, which must match without any line-end conversion.
    EXPECT_EQ(text, crlf);
}

}  // namespace
}  // namespace kova
