// Names carry no case, as on NTFS: every name the layer maps is the entry of that exact name,
// else the one entry differing from it only in case; what does not exist yet is kept as written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;

class NameCaseTest : public test::SimWorldTest {
protected:
    void put(const std::string& windowsPath, const std::string& content = "x") {
        const std::string host = world.hostPath(windowsPath);
        fs::create_directories(fs::path(host).parent_path());
        test::writeFile(host, content);
    }
    // The host path below the drive, or "error <code>".
    std::string mapped(const std::u16string& path) {
        std::string host;
        if (!mapWindowsPath(path, host)) return "error " + std::to_string(GetLastError());
        const std::string drive = world.root() + "/drives/c";
        return host.rfind(drive, 0) == 0 ? host.substr(drive.size()) : host;
    }
};

TEST_F(NameCaseTest, NamesAreMatchedWithoutCaseAndKeptAsWritten) {
    put("C:\\Apps\\Gamma\\gamma.exe");
    put("C:\\Dup\\a.txt");
    put("C:\\Dup\\A.txt");
    fs::create_directories(world.hostPath("C:\\Twice\\x"));
    fs::create_directories(world.hostPath("C:\\twice\\y"));
    put("C:\\Straße\\Émile.txt");
    put("C:\\Apps\\Long\\mi\xC5\xBFs.txt");
    put("C:\\λόγος\\ς.txt");
    put("C:\\Deseret\\\xF0\x90\x90\xA8.txt");  // U+10428, whose capital is U+10400
    std::u16string longPath = u"\\\\?\\C:";
    std::string longHost;
    for (int i = 0; i < 40; ++i) {
        longPath += u"\\SEGMENT" + widen(std::to_string(i));
        longHost += "/segment" + std::to_string(i);
    }
    fs::create_directories(world.root() + "/drives/c" + longHost);

    struct Case {
        std::u16string path;
        std::string expected;
    };
    const Case cases[] = {
        {u"C:\\Apps\\Gamma\\gamma.exe", "/Apps/Gamma/gamma.exe"},
        {u"C:\\APPS\\GAMMA\\GAMMA.EXE", "/Apps/Gamma/gamma.exe"},
        {u"c:/apps/gamma/Gamma.Exe", "/Apps/Gamma/gamma.exe"},
        // Missing components, and all after them, keep their spelling.
        {u"C:\\APPS\\New\\File.TXT", "/Apps/New/File.TXT"},
        {u"C:\\Apps\\Gamma\\gamma.exe\\below", "/Apps/Gamma/gamma.exe/below"},
        // An exact name wins; without one two candidates are no name at all.
        {u"C:\\Dup\\a.txt", "/Dup/a.txt"},
        {u"C:\\Dup\\A.txt", "/Dup/A.txt"},
        {u"C:\\Dup\\A.TXT", "error 123"},
        {u"C:\\TWICE\\x", "error 123"},
        {u"C:\\Twice\\x", "/Twice/x"},
        // One UTF-16 unit at a time through the upper-case table: no folding of ß into SS,
        // final sigma and sigma are one capital, and surrogate pairs compare as they are.
        {u"C:\\STRAßE\\ÉMILE.TXT", "/Straße/Émile.txt"},
        {u"C:\\STRASSE\\Émile.txt", "/STRASSE/Émile.txt"},
        {u"C:\\ΛΌΓΟΣ\\Σ.TXT", "/λόγος/ς.txt"},
        {u"C:\\Deseret\\\U00010400.txt", "/Deseret/\xF0\x90\x90\x80.txt"},
        // A letter whose capital is ASCII: U+017F (long s) is an "S".
        {u"C:\\Apps\\Long\\MISS.TXT", "/Apps/Long/mi\xC5\xBFs.txt"},
        {longPath, longHost},
    };
    for (const Case& c : cases) EXPECT_EQ(mapped(c.path), c.expected) << narrow(c.path);
}

TEST_F(NameCaseTest, OpenCreateFindMoveAndDeleteTakeAnySpelling) {
    put("C:\\Apps\\Player\\player.exe", "image");
    // Open.
    HANDLE file = CreateFileW(u"C:\\APPS\\PLAYER\\player.EXE", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
    // Create over an existing file in another spelling: the file keeps its name, no twin appears.
    file = CreateFileW(u"C:\\apps\\player\\PLAYER.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
    EXPECT_EQ(test::listDir(world.hostPath("C:\\Apps\\Player")), std::vector<std::string>{"player.exe"});
    // CREATE_NEW of an existing name in another spelling collides.
    EXPECT_EQ(CreateFileW(u"C:\\APPS\\Player\\Player.Exe", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // A new file below a folder spelt otherwise goes into that folder.
    file = CreateFileW(u"C:\\APPS\\PLAYER\\Notes.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
    EXPECT_TRUE(test::fileExists(world.hostPath("C:\\Apps\\Player\\Notes.txt")));
    // Find.
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(u"C:\\APPS\\PLAYER\\*.EXE", &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(narrow(found.cFileName), "player.exe");
    FindClose(find);
    // Move and delete.
    ASSERT_TRUE(MoveFileExW(u"C:\\apps\\PLAYER\\NOTES.TXT", u"C:\\APPS\\player\\moved.txt", 0)) << GetLastError();
    EXPECT_TRUE(test::fileExists(world.hostPath("C:\\Apps\\Player\\moved.txt")));
    ASSERT_TRUE(DeleteFileW(u"C:\\APPS\\PLAYER\\MOVED.TXT")) << GetLastError();
    EXPECT_FALSE(test::fileExists(world.hostPath("C:\\Apps\\Player\\moved.txt")));
    // A change of case only is a rename, as on Windows.
    ASSERT_TRUE(MoveFileExW(u"C:\\Apps\\Player\\player.exe", u"C:\\Apps\\Player\\Player.EXE", 0)) << GetLastError();
    EXPECT_EQ(test::listDir(world.hostPath("C:\\Apps\\Player")), std::vector<std::string>{"Player.EXE"});
    ASSERT_TRUE(CreateDirectoryW(u"C:\\APPS\\Sub", nullptr)) << GetLastError();
    EXPECT_FALSE(CreateDirectoryW(u"C:\\apps\\SUB", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

}  // namespace
}  // namespace kova::platform
