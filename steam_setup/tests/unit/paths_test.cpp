// The setup's path rules, its folder layout below Program Files and the reparse-point walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "kova/platform/system/version_info.h"
#include "steam_setup/setup_paths.h"
#include "tests/support/sim_world.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

// Checks the setup's path helpers with tables of inputs and expected answers. The pure rules
// (plain directory paths, driver build numbers, folder layout) run as simple tests, while lookups
// that depend on the machine use the Paths fixture with a simulated disk, an environment variable
// for Program Files and a switch that makes the Windows directory lookup fail. Such settings
// outlast a single call, so they have to be put back after use.
class Paths : public kova::test::SimWorldTest {
protected:
    // The variable belongs to the whole process and would leak into later tests; TearDown runs
    // even when a check has failed.
    void TearDown() override { ::unsetenv("KOVA_SIM_PROGRAM_FILES"); }
};

struct PathCase {
    std::u16string path;
    bool plain;
};

// The longest accepted path has 1024 units: 3 for the drive and 1021 letters. A bare drive root is
// refused, as are parts ending in a dot or a space, which Windows normally strips, so that two
// spellings could name one folder.
TEST(PathRules, PlainLocalDirectoryPaths) {
    const std::vector<PathCase> cases = {
        {u"D:\\Games\\Store\\common\\Kova", true},
        {u"C:\\x", true},
        {u"z:\\a b\\c.d", true},
        {u"C:\\" + std::u16string(1021, u'a'), true},  // 1024 units
        {u"C:\\" + std::u16string(1022, u'a'), false},  // 1025
        {u"C:\\", false},
        {u"\\\\server\\share\\x", false},
        {u"C:\\x\\", false},
        {u"C:\\x\\\\y", false},
        {u"C:\\x\\..\\y", false},
        {u"C:\\x\\.\\y", false},
        {u"C:\\x.\\y", false},
        {u"C:\\x \\y", false},
        {u"C:\\x\\y.", false},
        {u"C:/x", false},
        {u"C:\\x/y", false},
        {u"C:\\a|b", false},
        {u"C:\\a\"b", false},
        {u"C:\\a*b", false},
        {u"C:\\a?b", false},
        {u"C:\\a<b", false},
        {u"C:\\a>b", false},
        {u"C:\\a:b", false},
        {u"C:\\a\tb", false},
        {u"1:\\x", false},
        {u"CC\\x", false},
        {u"", false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(p::narrow(c.path.substr(0, 40)));
        EXPECT_EQ(isPlainLocalDirectoryPath(c.path), c.plain);
    }
}

struct BuildCase {
    std::u16string text;
    bool accepted;
    std::uint32_t value;
};

// Accepted text is plain ASCII digits without a leading zero, from 1 to 4294967295, the largest
// 32-bit value. This gives each build a single spelling and therefore a single folder name.
TEST(PathRules, DriverBuilds) {
    const std::vector<BuildCase> cases = {
        {u"1", true, 1},
        {u"20260205", true, 20260205},
        {u"4294967295", true, 4294967295u},
        {u"4294967296", false, 0},
        {u"99999999999", false, 0},
        {u"", false, 0},
        {u"0", false, 0},
        {u"0123", false, 0},
        {u"007", false, 0},
        {u"12a", false, 0},
        {u"+5", false, 0},
        {u" 5", false, 0},
        {u"\uff15", false, 0},  // a full-width digit
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(p::narrow(c.text));
        // 77 is a marker: if the text is refused, the output must still hold it, so callers keep
        // their old value.
        std::uint32_t build = 77;
        EXPECT_EQ(parseDriverBuild(c.text, build), c.accepted);
        EXPECT_EQ(build, c.accepted ? c.value : 77u);
        EXPECT_EQ(isBuildFolderName(c.text), c.accepted);
    }
}

TEST(PathRules, Layout) {
    EXPECT_EQ(stagingRootFor(u"C:\\Program Files\\"), u"C:\\Program Files\\KOVA Steam Driver");
    EXPECT_EQ(productFolderFor(u"C:\\Program Files//"), u"C:\\Program Files\\KOVA");
    EXPECT_EQ(engineFolderFor(u"C:\\Program Files"), u"C:\\Program Files\\KOVA\\engine");
    // Trailing separators are stripped from C:\Program Files, but a bare drive root keeps its own,
    // so the result has two backslashes in a row.
    EXPECT_EQ(productFolderFor(u"D:\\"), u"D:\\\\KOVA");
    EXPECT_EQ(buildFolderFor(u"C:\\Program Files\\KOVA Steam Driver", 20260205),
              u"C:\\Program Files\\KOVA Steam Driver\\20260205");
    // The staging root is taken as given.
    EXPECT_EQ(buildFolderFor(u"C:\\S\\", 7), u"C:\\S\\\\7");
}

struct KnownFolderCase {
    const char* value;  // null: the world's own
    bool ok;
    std::u16string path;
};

TEST_F(Paths, ProgramFilesFolderIsStrippedAndMustBePlain) {
    const std::vector<KnownFolderCase> cases = {
        {nullptr, true, u"C:\\Program Files"},
        {"C:\\Program Files\\", true, u"C:\\Program Files"},
        {"D:\\Apps\\\\", true, u"D:\\Apps"},
        {"\\\\server\\share\\Program Files", false, {}},
        {"C:\\", false, {}},
    };
    for (const KnownFolderCase& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(world)");
        if (c.value) ::setenv("KOVA_SIM_PROGRAM_FILES", c.value, 1);
        else ::unsetenv("KOVA_SIM_PROGRAM_FILES");
        std::u16string path;
        EXPECT_EQ(programFilesFolder(path), c.ok);
        if (c.ok) { EXPECT_EQ(path, c.path); }
    }
}

TEST_F(Paths, SystemToolPath) {
    EXPECT_EQ(systemToolPath(u"pnputil.exe"), u"C:\\Windows\\System32\\pnputil.exe");
    // The switch stays on until it is turned off below. The check between is an EXPECT, so a
    // failure there still reaches the reset.
    p::system_host::failWindowsDirectory(true);
    EXPECT_EQ(systemToolPath(u"pnputil.exe"), u"");
    p::system_host::failWindowsDirectory(false);
}

struct ReparseCase {
    std::u16string path;
    bool reparse;
};

// One directory link and one file link are planted. For jump\below\deeper the walk meets the link
// at jump and answers true, although nothing exists below it; for missing\jump it ends at missing
// and answers false.
TEST_F(Paths, ReparsePointsAnywhereBelowTheDriveRoot) {
    fs::create_directories(world.hostPath("C:\\Real\\inner"));
    fs::create_directories(world.hostPath("C:\\Target"));
    fs::create_directory_symlink(world.hostPath("C:\\Target"), world.hostPath("C:\\Real\\jump"));
    kova::test::writeFile(world.hostPath("C:\\Real\\file.txt"), "x");
    fs::create_symlink(world.hostPath("C:\\Real\\file.txt"), world.hostPath("C:\\Real\\link.txt"));
    const std::vector<ReparseCase> cases = {
        {u"C:\\Real\\inner", false},
        {u"C:\\Real\\jump", true},
        {u"C:\\Real\\jump\\below\\deeper", true},
        {u"C:\\Real\\link.txt", true},
        {u"C:\\Real\\file.txt", false},
        {u"C:\\Real\\missing\\jump", false},  // the walk stops at the first missing prefix
        {u"C:\\", false},
        {u"C:", false},
        {u"", false},
    };
    for (const ReparseCase& c : cases) {
        SCOPED_TRACE(p::narrow(c.path));
        EXPECT_EQ(pathHasReparsePoint(c.path), c.reparse);
    }
}

}  // namespace
}  // namespace kova::steam_setup
