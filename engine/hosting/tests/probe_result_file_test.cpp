/*
 * Checks the file side of probe results: which paths are accepted, how an image takes the place of
 * a file's content, and when reading is refused. The functions under test take drive paths, while
 * the fixture prepares and inspects the files through the matching host folder. An encoded image
 * is written, read back and compared, then serves as the content that refused writes must leave
 * alone.
 */
#include "engine/hosting/scan/probe_result_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/hosting/scan/probe_result.h"
#include "kova/platform/files/file_system.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

class ProbeResultFileTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        dir = world.hostPath("C:\\probe");
        std::filesystem::create_directories(dir + "/folder.tmp");
        // Empty on purpose: the reader test relies on it for its empty-file refusal, and PathCheck
        // shows that an empty file still passes the path rule.
        test::writeFile(dir + "/kvp1.tmp", "");
        test::writeFile(dir + "/KVP2.TMP", "");
        test::writeFile(dir + "/notes.txt", "");
        test::writeFile(dir + "/.tmp", "");
        test::writeFile(dir + "/a.b.tmp", "");
        // The target passes the path check under its own name, so the refusal of link.tmp is down
        // to the link itself.
        std::filesystem::create_symlink(dir + "/kvp1.tmp", dir + "/link.tmp");
    }
    std::string dir;
};

TEST_F(ProbeResultFileTest, PathCheck) {
    struct Case {
        std::u16string path;
        bool accepted;
    };
    // The last path has 3 + 32764 + 4 = 32771 units, more than the 32767 Windows allows.
    const Case cases[] = {
        {u"C:\\probe\\kvp1.tmp", true},
        {u"c:/probe/kvp1.tmp", true},
        {u"C:\\probe\\KVP2.TMP", true},
        {u"C:\\probe\\a.b.tmp", true},
        {u"C:\\probe\\kvp1.tmp\\", false},  // a trailing separator leaves no extension
        {u"C:\\probe\\.tmp", false},        // a leading dot starts no extension
        {u"C:\\probe\\notes.txt", false},
        {u"C:\\probe\\missing.tmp", false},
        {u"C:\\probe\\folder.tmp", false},
        {u"C:\\probe\\link.tmp", false},
        {u"\\\\server\\share\\kvp1.tmp", false},
        {u"probe\\kvp1.tmp", false},
        {u"C:probe\\kvp1.tmp", false},
        {u"1:\\probe\\kvp1.tmp", false},
        {u"C:\\pro|be\\kvp1.tmp", false},
        {u"C:\\probe\\kvp1.tmp:stream.tmp", false},
        {std::u16string(u"C:\\probe\\kv") + char16_t(0x1F) + u"p.tmp", false},
        {u"C:\\a.tmp", false},        // missing
        {u"C:\\.tm", false},            // under 7 units
        {u"C:\\" + std::u16string(32764, u'a') + u".tmp", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isProbeResultPath(c.path.c_str()), c.accepted) << "case " << (&c - cases);
    }
    EXPECT_FALSE(isProbeResultPath(nullptr));
}

TEST_F(ProbeResultFileTest, WriterReplacesAndReaderReadsWhole) {
    test::writeFile(dir + "/kvp1.tmp", std::string(100, 'x'));  // longer than what replaces it
    std::vector<std::uint8_t> image;
    // The image takes 67 bytes: 32 of header, 4 of flags, four lengths of 4 and 15 of text.
    // Writing it over the old 100 bytes without cutting the file would leave 33 x's behind.
    ASSERT_TRUE(encodeProbeResult(0, {ProbeDescriptor{"uid", "Name", "Vendor", "Fx", false}}, image));
    ASSERT_TRUE(writeProbeResultFile(u"C:\\probe\\kvp1.tmp", image));
    EXPECT_EQ(test::readFile(dir + "/kvp1.tmp"), std::string(image.begin(), image.end()));
    // The 9 would show up in the comparison if the reader appended to the vector instead of
    // replacing its content.
    std::vector<std::uint8_t> read{9};
    ASSERT_TRUE(readProbeResultFile(u"C:\\probe\\kvp1.tmp", read));
    EXPECT_EQ(read, image);

    // Refused: the path rule, an empty image, an oversized one; the file keeps its content.
    EXPECT_FALSE(writeProbeResultFile(u"C:\\probe\\notes.txt", image));
    EXPECT_FALSE(writeProbeResultFile(u"C:\\probe\\missing.tmp", image));
    EXPECT_FALSE(writeProbeResultFile(u"C:\\probe\\kvp1.tmp", {}));
    EXPECT_FALSE(writeProbeResultFile(u"C:\\probe\\kvp1.tmp", std::vector<std::uint8_t>(1048577)));
    EXPECT_EQ(test::readFile(dir + "/kvp1.tmp"), std::string(image.begin(), image.end()));
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing.tmp"));
    EXPECT_EQ(test::readFile(dir + "/notes.txt"), "");

    // A writer while another handle holds the file without sharing fails and changes nothing.
    platform::HANDLE held = platform::CreateFileW(u"C:\\probe\\kvp1.tmp", platform::GENERIC_READ,
                                                  platform::FILE_SHARE_READ, nullptr, platform::OPEN_EXISTING,
                                                  platform::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, platform::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(writeProbeResultFile(u"C:\\probe\\kvp1.tmp", {1, 2, 3}));
    platform::CloseHandle(held);
    EXPECT_EQ(test::readFile(dir + "/kvp1.tmp"), std::string(image.begin(), image.end()));
}

TEST_F(ProbeResultFileTest, ReaderRefusesEmptyOversizedAndMissingFiles) {
    std::vector<std::uint8_t> read;
    EXPECT_FALSE(readProbeResultFile(u"C:\\probe\\kvp1.tmp", read));  // empty
    test::writeFile(dir + "/kvp1.tmp", std::string(1048577, 'x'));
    EXPECT_FALSE(readProbeResultFile(u"C:\\probe\\kvp1.tmp", read));
    EXPECT_TRUE(read.empty());
    // Exactly 1 MiB of x's is read although it is no valid image: the reader checks the size, not
    // the format.
    test::writeFile(dir + "/kvp1.tmp", std::string(1048576, 'x'));
    EXPECT_TRUE(readProbeResultFile(u"C:\\probe\\kvp1.tmp", read));
    EXPECT_EQ(read.size(), 1048576u);
    EXPECT_FALSE(readProbeResultFile(u"C:\\probe\\missing.tmp", read));
    // The vector held 1 MiB from the read above, so being empty here shows that a failed read
    // clears it.
    EXPECT_TRUE(read.empty());
}

}  // namespace
}  // namespace kova
