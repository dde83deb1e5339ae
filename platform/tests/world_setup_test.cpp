// Every world is a fresh Windows profile: its folders, the keys programs open rather than
// create, the environment Windows sets, and the temp folder chosen from it as Windows does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/job_object.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "kova/platform/system/version_info.h"
#include "kova/platform/world.h"
#include "kova/platform/world_setup.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class WorldSetupTest : public test::SimWorldTest {};

TEST_F(WorldSetupTest, EveryWorldHasTheProfilesFoldersKeysAndEnvironment) {
    // The attributes are tested twice because INVALID_FILE_ATTRIBUTES has all bits set and would
    // pass the directory test by itself.
    for (const char* folder : standardFolders()) {
        const DWORD attributes = GetFileAttributesW(widen(folder).c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << folder;
        EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << folder;
    }
    // Programs open the Run key to write a value; they never create it.
    HKEY run = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, &run),
              ERROR_SUCCESS);
    const std::u16string value = u"\"C:\\Program Files\\KOVA\\KOVA.exe\"";
    // The size of a REG_SZ value is given in bytes and includes the terminator: 32 characters
    // here, so (32 + 1) * 2 = 66.
    EXPECT_EQ(RegSetValueExW(run, u"KOVA", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(run);
    for (const WorldVariable& variable : standardEnvironment()) {
        // The variables are looked up in two places, through this process's own environment and in
        // the map meant for child processes, and both must give the same value.
        EXPECT_EQ(narrow(environmentVariable(widen(variable.name).c_str())), variable.value) << variable.name;
        EXPECT_EQ(world.childEnvironment().at(variable.name), variable.value) << variable.name;
    }
    // What the profile's variables name exists.
    for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "ProgramData", "SystemRoot"}) {
        EXPECT_NE(GetFileAttributesW(environmentVariable(widen(name).c_str()).c_str()), INVALID_FILE_ATTRIBUTES) << name;
    }
}

TEST_F(WorldSetupTest, LayingAWorldOutAgainKeepsWhatItHolds) {
    // A file and a registry value go in before the second layout, so that one which cleared either
    // store would be caught below.
    test::writeFile(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp\\kept.txt"), "kept");
    ASSERT_TRUE(registry_host::setString(registry_host::View::User, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                         u"Other", u"other.exe"));
    std::string failed;
    ASSERT_TRUE(initializeWorld(&failed)) << failed;
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp\\kept.txt")), "kept");
    HKEY run = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_READ, &run),
              ERROR_SUCCESS);
    DWORD bytes = 0;
    // With no data buffer the call only reports the size, which is enough to show that the value
    // is still there; its text is not compared.
    EXPECT_EQ(RegQueryValueExW(run, u"Other", nullptr, nullptr, nullptr, &bytes), ERROR_SUCCESS);
    RegCloseKey(run);
}

// Uses plain TEST rather than the fixture, since the case is about having no world at all.
TEST(WorldSetup, WithoutAWorldNothingIsLaidOut) {
    const char* saved = std::getenv("KOVA_SIM_ROOT");
    // Copied before the variable is removed, because the pointer from getenv need not stay valid
    // once the environment changes.
    const std::string root = saved ? saved : "";
    ::unsetenv("KOVA_SIM_ROOT");
    std::string failed;
    EXPECT_FALSE(initializeWorld(&failed));
    // The failure text is the name of the variable that was not set.
    EXPECT_EQ(failed, "KOVA_SIM_ROOT");
    if (saved) ::setenv("KOVA_SIM_ROOT", root.c_str(), 1);
}

// Sets the variables of one case, restoring the world's afterwards.
class TempPathTest : public test::SimWorldTest {
protected:
    // Environment variables and the simulated Windows folder failure belong to the whole process,
    // so whatever a case left behind would reach the tests that run after it.
    void TearDown() override {
        for (const WorldVariable& variable : standardEnvironment())
            SetEnvironmentVariableW(widen(variable.name).c_str(), widen(variable.value).c_str());
        system_host::failWindowsDirectory(false);
    }
    static void set(const char16_t* name, const std::optional<std::u16string>& value) {
        // An empty optional passes null, which deletes the variable. That differs from setting it
        // to an empty string, and the table below has a case for each.
        ASSERT_TRUE(SetEnvironmentVariableW(name, value ? value->c_str() : nullptr));
    }
    static std::u16string tempPath(DWORD& returned) {
        // Large enough for the longest environment value Windows allows, so the cases never meet
        // the short-buffer answer, which has a test of its own.
        std::u16string buffer(32768, u'\0');
        returned = GetTempPathW(32768, buffer.data());
        // A successful call returns the length without the terminator, and the string is cut to
        // that. Zero means failure, and a larger number would be a required size rather than a
        // length, so both give an empty string.
        buffer.resize(returned <= 32767 ? returned : 0);
        return buffer;
    }
};

TEST_F(TempPathTest, TheFolderIsTakenInWindowsOrder) {
    using V = std::optional<std::u16string>;
    struct Case {
        const char* what;
        V tmp, temp, profile;
        bool noWindowsFolder;
        const char16_t* expected;  // null: the call fails
    };
    // The rows step down the search order: TMP, TEMP, USERPROFILE, then the Windows folder. An
    // empty variable counts as missing. The last two rows check the normalizing: dots are
    // resolved, forward slashes are turned, and the result ends in exactly one backslash.
    const Case cases[] = {
        {"the profile's", V(u"C:\\Users\\user\\AppData\\Local\\Temp"), V(u"C:\\Users\\user\\AppData\\Local\\Temp"),
         V(u"C:\\Users\\user"), false, u"C:\\Users\\user\\AppData\\Local\\Temp\\"},
        {"TMP before TEMP", V(u"C:\\TmpFolder"), V(u"C:\\TempFolder"), V(u"C:\\Users\\user"), false, u"C:\\TmpFolder\\"},
        {"no TMP", std::nullopt, V(u"C:\\TempFolder"), V(u"C:\\Users\\user"), false, u"C:\\TempFolder\\"},
        {"an empty TMP", V(u""), V(u"C:\\TempFolder"), V(u"C:\\Users\\user"), false, u"C:\\TempFolder\\"},
        {"no TMP or TEMP", std::nullopt, std::nullopt, V(u"C:\\Users\\user"), false, u"C:\\Users\\user\\"},
        {"none of the three", std::nullopt, std::nullopt, std::nullopt, false, u"C:\\Windows\\"},
        {"none and no Windows folder", std::nullopt, std::nullopt, std::nullopt, true, nullptr},
        {"a trailing separator and dots", V(u"C:\\A\\.\\B\\..\\T\\"), std::nullopt, std::nullopt, false, u"C:\\A\\T\\"},
        {"forward slashes", V(u"C:/Temp/x"), std::nullopt, std::nullopt, false, u"C:\\Temp\\x\\"},
    };
    // Each case sets all three variables and the failure switch, so nothing carries over from the
    // row before.
    for (const Case& c : cases) {
        set(u"TMP", c.tmp);
        set(u"TEMP", c.temp);
        set(u"USERPROFILE", c.profile);
        system_host::failWindowsDirectory(c.noWindowsFolder);
        DWORD returned = 0;
        // Cleared so that the error checked below can only come from this call.
        SetLastError(0);
        const std::u16string path = tempPath(returned);
        if (c.expected == nullptr) {
            EXPECT_EQ(returned, 0u) << c.what;
            EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << c.what;
        } else {
            EXPECT_EQ(narrow(path), narrow(c.expected)) << c.what;
            EXPECT_EQ(returned, path.size()) << c.what;
        }
    }
}

TEST_F(TempPathTest, AShortBufferGetsTheSizeWithTheTerminator) {
    set(u"TMP", std::u16string(u"C:\\T"));
    // Filled with a marker so that a write into the short buffer would show.
    char16_t small[3] = {u'x', u'x', u'x'};
    // "C:\T" gains a trailing backslash and becomes 5 characters; with the terminator that needs
    // 6, which is the answer to a buffer of 3.
    EXPECT_EQ(GetTempPathW(3, small), 6u);
    EXPECT_EQ(small[0], u'x');
    char16_t exact[6] = {};
    // A buffer of exactly 6 is enough, and success reports 5, leaving the terminator out.
    EXPECT_EQ(GetTempPathW(6, exact), 5u);
    EXPECT_EQ(narrow(exact), "C:\\T\\");
}

TEST_F(TempPathTest, ATempFileIsMadeInTheProfilesFolderAndAMissingFolderIsNoDirectory) {
    DWORD returned = 0;
    const std::u16string folder = tempPath(returned);
    char16_t name[MAX_PATH] = {};
    // Passing 0 as the number makes the call choose one itself and create the file, which is why
    // the file must exist afterwards.
    ASSERT_NE(GetTempFileNameW(folder.c_str(), u"kvp", 0, name), 0u);
    const std::string made = narrow(name);
    // The chosen number is not known beforehand, so only the start of the path is compared; rfind
    // from position 0 can match nowhere else.
    EXPECT_EQ(made.rfind("C:\\Users\\user\\AppData\\Local\\Temp\\kvp", 0), 0u) << made;
    EXPECT_TRUE(test::fileExists(world.hostPath(made)));

    // Removed on the host side while `folder` still names it, so the path stays well formed and
    // only the directory is gone.
    std::filesystem::remove_all(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"));
    EXPECT_EQ(GetTempFileNameW(folder.c_str(), u"kvp", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_EQ(GetTempFileNameW(u"C:\\Users\\user\\Missing\\Deeper", u"kvp", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

}  // namespace
}  // namespace kova::platform
