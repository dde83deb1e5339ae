// The installation folder's task hash: normalisation and FNV-1a 64 over little-endian UTF-16,
// checked against values worked out apart from the code under test.
#include "common/install_dir_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kova/platform/text.h"

namespace kova {
namespace {

// FNV-1a 64 byte by byte over the text's UTF-16LE bytes.
std::string referenceHash(const std::u16string& normalized) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char16_t unit : normalized) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8)};
        for (const unsigned char b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(hash));
    return text;
}

TEST(InstallDirHash, VectorsAndSpellingsOfOneFolder) {
    struct Case {
        std::u16string folder;
        std::u16string normalized;  // as lowered by hand
        std::string hash;           // worked out apart from this code
    };
    const Case cases[] = {
        {u"C:\\Program Files\\KOVA", u"c:\\program files\\kova", "38BD5292CF49B52E"},
        {u"C:\\Program Files\\KOVA\\", u"c:\\program files\\kova", "38BD5292CF49B52E"},
        {u"c:\\PROGRAM FILES\\kova//\\", u"c:\\program files\\kova", "38BD5292CF49B52E"},
        {u"C:\\", u"c:\\", "075BC62CB049D130"},
        {u"C:\\\\", u"c:\\", "075BC62CB049D130"},
        {u"C:\\Program Files\\\u00C4rger", u"c:\\program files\\\u00E4rger", "9087A8DC6711995B"},
        {u"C:\\Program Files\\\u0130stanbul", u"c:\\program files\\istanbul", "F671754E2413EFF7"},
        {u"C:\\Program Files\\KOVA2", u"c:\\program files\\kova2", "192D2DE4F89DD57C"},
    };
    for (const Case& c : cases) {
        std::u16string normalized;
        ASSERT_TRUE(normalizeInstallDir(c.folder, normalized)) << platform::narrow(c.folder);
        EXPECT_EQ(normalized, c.normalized) << platform::narrow(c.folder);
        EXPECT_EQ(referenceHash(c.normalized), c.hash);
        EXPECT_EQ(platform::narrow(installDirTaskHash(c.folder)), c.hash) << platform::narrow(c.folder);
    }
}

TEST(InstallDirHash, NothingToHashGivesNoName) {
    std::u16string out = u"left over";
    EXPECT_FALSE(normalizeInstallDir(u"", out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(installDirTaskHash(u"").empty());
    // Three characters keep their separators; a lone separator is hashed as it is.
    EXPECT_TRUE(normalizeInstallDir(u"\\\\\\", out));
    EXPECT_EQ(out, u"\\\\\\");
    EXPECT_TRUE(normalizeInstallDir(u"/", out));
    EXPECT_EQ(out, u"/");
}

}  // namespace
}  // namespace kova
