/*
 * Checks which applications are listed for a machine, working on a simulated Windows world instead
 * of the real one. The fixture's helpers put files, uninstall entries and shortcut files into that
 * world; the tests then run the listing and compare names, paths and order. The text rules
 * underneath are checked first, as plain tables that need no world. The cache and its clock live
 * outside the fixture and outlast a test, so both are put back between tests. The cache test moves
 * a fake clock by hand and waits for the refresh before it reads the result.
 */
#include "engine/routing/installed_apps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/routing/catalogue_replies.h"
#include "engine/routing/known_folders.h"
#include "engine/routing/tests/shell_link_writer.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace rh = kova::platform::registry_host;
using catalogue_test::LinkForm;

// Ends in a backslash so that a key name can be appended as it stands; the view passed beside the
// path says which part of the registry is meant.
constexpr const char16_t* kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::u16string wide(const std::string& text) {
    std::u16string out;
    p::utf8ToUtf16(text, out);
    return out;
}

class InstalledAppsTest : public test::SimWorldTest {
protected:
    void SetUp() override { resetInstalledAppCacheForTesting(); }
    void TearDown() override {
        // The real clock comes back as well as an empty cache, so a list stamped with fake ticks
        // cannot be judged by a later test.
        setInstalledAppClockForTesting(nullptr);
        resetInstalledAppCacheForTesting();
    }
    // A file of `bytes` bytes at a Windows path of the world.
    void file(const std::string& windowsPath, std::size_t bytes = 16) {
        const std::string host = world.hostPath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        // The content is only filler: these tests depend on a file's name, place and size, not on
        // its being a real program.
        test::writeFile(host, std::string(bytes, 'x'));
    }
    // All pairs are written with the one value type. A second call for the same key overwrites the
    // values, which is how the cache test renames an application. A failed ASSERT here leaves this
    // helper only; the calling test goes on.
    void entry(rh::View view, const std::string& key, std::vector<std::pair<std::string, std::string>> strings,
               p::DWORD type = p::REG_SZ) {
        const std::u16string path = kUninstall + wide(key);
        ASSERT_TRUE(rh::createKey(view, path));
        for (const auto& [name, value] : strings) ASSERT_TRUE(rh::setString(view, path, wide(name), wide(value), type));
    }
    // The form selects how the link carries its target; with IdListOnly the caller passes an empty
    // target.
    void shortcut(const std::string& windowsPath, const std::string& target, LinkForm form = LinkForm::LocalPath) {
        const std::vector<std::uint8_t> bytes = catalogue_test::shellLinkBytes(target, form);
        const std::string host = world.hostPath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        test::writeFile(host, std::string(bytes.begin(), bytes.end()));
    }
    // The name must match exactly, case included. The pointer leads into the caller's list and is
    // good only while that list lives unchanged.
    static const AppEntry* byName(const std::vector<AppEntry>& list, const std::string& name) {
        for (const AppEntry& e : list) {
            if (e.name == name) return &e;
        }
        return nullptr;
    }
};

TEST(InstalledAppRules, DisplayIconFormsAndNamePatterns) {
    // The index is cut only when a number follows the comma directly: ",0" and ",-101" go, while
    // ", 0" and a bare "," give an empty path. The ending is matched without regard to case, and
    // the path keeps its own spelling.
    struct IconRow {
        const char16_t* text;
        const char16_t* path;
    } icons[] = {
        {u"C:\\App\\app.exe,0", u"C:\\App\\app.exe"},
        {u"\"C:\\App\\app.exe\"", u"C:\\App\\app.exe"},
        {u"\"C:\\App\\app.exe\",-101", u"C:\\App\\app.exe"},
        {u"C:\\App\\APP.EXE", u"C:\\App\\APP.EXE"},
        {u"C:\\App\\app.ico", u""},
        {u"C:\\App\\app.exe, 0", u""},
        {u"C:\\App\\app.exe,", u""},
        {u".exe", u".exe"},  // four characters ending in ".exe", as written
        {u"", u""},
    };
    for (const IconRow& row : icons) EXPECT_EQ(parseDisplayIcon(row.text), row.path) << p::narrow(row.text);

    // 0 is an application, 1 can still serve as a fallback and 2 is not used at all, as the Setup
    // Only and Gone App entries below show. Small differences matter: "update.exe" is 2 but
    // "updates.exe" is 0, and "setupuninstall.exe" is 1 although it contains the uninstaller's
    // word.
    struct ClassRow {
        const char16_t* path;
        int kind;
    } kinds[] = {
        {u"C:\\A\\unins000.exe", 2},  {u"C:\\A\\Uninstall.exe", 2}, {u"C:\\A\\setup.exe", 1},
        {u"C:\\A\\MyInstaller.exe", 1}, {u"C:\\A\\appupdater.exe", 1}, {u"C:\\A\\update.exe", 2},
        {u"C:\\A\\updates.exe", 0},   {u"C:\\A\\crashpad_handler.exe", 2}, {u"C:\\A\\app.exe", 0},
        {u"C:\\A\\elevate.exe", 2},   {u"C:\\A\\setupuninstall.exe", 1},  {u"C:\\A\\installuninstall.exe", 1},
    };
    for (const ClassRow& row : kinds) EXPECT_EQ(classifyNonAppExe(row.path), row.kind) << p::narrow(row.path);

    // "KB" must be followed by digits and then nothing but blanks: "KB" alone and "KB5034441 x"
    // stay in the list. "Hotfix Tool" is skipped for its wording, without a number.
    struct UpdateRow {
        const char16_t* name;
        bool skipped;
    } updates[] = {
        {u"KB5034441", true}, {u"kb5034441  ", true}, {u"Security Update for Windows (KB5034441)", true},
        {u"Hotfix Tool", true}, {u"KB", false}, {u"KB5034441 x", false}, {u"Kbd Tool", false},
    };
    for (const UpdateRow& row : updates) EXPECT_EQ(isUpdateOrHotfix(row.name), row.skipped) << p::narrow(row.name);
    // A dot parts words just as a blank or a bracket does, so "2.1" becomes the two tokens "2" and
    // "1"; letters are lowered.
    EXPECT_EQ(tokenizeName(u"Foo Studio 2.1 (x64)"),
              (std::vector<std::u16string>{u"foo", u"studio", u"2", u"1", u"x64"}));
    // An empty needle is not found, unlike in a usual substring search, where it would match every
    // name.
    EXPECT_FALSE(containsNoCase(u"abc", u""));
}

// All cases share one machine, so filtering, merging and sorting run over them together. An entry
// that should have been dropped shows up as an extra line in the single comparison near the end.
TEST_F(InstalledAppsTest, OneFixtureMachineListsWhatThePartsChoose) {
    using V = rh::View;
    file("C:\\App\\app.exe");
    entry(V::Machine64, "icon0", {{"DisplayName", "Icon Zero"}, {"DisplayIcon", "C:\\App\\app.exe,0"}});
    // This entry and the next point to an executable that exists, so a missing file is not what
    // keeps them out.
    entry(V::Machine64, "kb", {{"DisplayName", "KB5034441"}, {"DisplayIcon", "C:\\App\\app.exe"}});
    entry(V::Machine64, "sec", {{"DisplayName", "Security Update for Windows (KB5034441)"},
                                 {"DisplayIcon", "C:\\App\\app.exe"}});
    file("C:\\Sys\\sys.exe");
    entry(V::Machine64, "syscomp", {{"DisplayName", "System Part"}, {"DisplayIcon", "C:\\Sys\\sys.exe"}});
    // Here the mark is a DWORD of 1, and System Part is absent from the expected list.
    ASSERT_TRUE(rh::setDword(V::Machine64, kUninstall + std::u16string(u"syscomp"), u"SystemComponent", 1));
    file("C:\\Sys2\\sys2.exe");
    // The same value name holding the text "1" does not hide the entry: Text Component is expected
    // in the list.
    entry(V::Machine32, "syscompsz", {{"DisplayName", "Text Component"}, {"DisplayIcon", "C:\\Sys2\\sys2.exe"},
                                       {"SystemComponent", "1"}});
    file("C:\\Child\\child.exe");
    // The ParentKeyName value is enough to drop the entry; no key of the name OfficeBase is ever
    // made here.
    entry(V::Machine64, "child", {{"DisplayName", "Child Part"}, {"DisplayIcon", "C:\\Child\\child.exe"},
                                   {"ParentKeyName", "OfficeBase"}});
    // The uninstaller as icon: the install folder's application wins.
    file("C:\\Unins\\app.exe");
    file("C:\\Unins\\unins000.exe");
    entry(V::Machine32, "unins", {{"DisplayName", "Unins App"}, {"DisplayIcon", "C:\\Unins\\unins000.exe"},
                                   {"InstallLocation", "C:\\Unins"}});
    // Only an installer: kept as the fallback. Only an uninstaller: nothing.
    file("C:\\Setup\\setup.exe");
    entry(V::Machine64, "setup", {{"DisplayName", "Setup Only"}, {"DisplayIcon", "C:\\Setup\\setup.exe"},
                                   {"InstallLocation", "C:\\Setup"}});
    file("C:\\Gone\\uninstall.exe");
    entry(V::Machine64, "gone", {{"DisplayName", "Gone App"}, {"InstallLocation", "C:\\Gone"}});
    // The token match beats the size; without a token match the largest wins.
    file("C:\\Studio\\foostudio.exe", 10);
    file("C:\\Studio\\tool.exe", 5000);
    // The name gives the tokens "foo" and "studio", both found in foostudio.exe, so its 10 bytes
    // win over the 5000 of tool.exe.
    entry(V::User, "studio", {{"DisplayName", "Foo Studio"}, {"InstallLocation", "C:\\Studio"}});
    file("C:\\Big\\small.exe", 10);
    file("C:\\Big\\large.exe", 900);
    // Neither file name contains "zzz" or "bundle", so size decides: 900 bytes against 10.
    entry(V::User, "big", {{"DisplayName", "Zzz Bundle"}, {"InstallLocation", "C:\\Big"}});
    // 64 executables are looked at; the 65th (the only match of a token, and largest) is not.
    for (int i = 0; i < 64; ++i) file("C:\\Many\\a" + std::to_string(100 + i) + ".exe", 10);
    file("C:\\Many\\zz\\wanted.exe", 99999);
    // The 64 files looked at are of equal size and none has a token in its name, so a100.exe is
    // the choice. Had wanted.exe been reached, both its name and its size would have picked it.
    entry(V::Machine64, "many", {{"DisplayName", "Wanted Many"}, {"InstallLocation", "C:\\Many"}});
    // A fourth folder level is not looked at.
    file("C:\\Deep\\l1\\l2\\l3\\deep.exe");
    entry(V::Machine64, "deep", {{"DisplayName", "Deep App"}, {"InstallLocation", "C:\\Deep"}});
    // Two folders below the install location are still searched; together with the case above this
    // fixes the depth limit from both sides.
    file("C:\\Deep3\\l1\\l2\\third.exe");
    entry(V::Machine64, "deep3", {{"DisplayName", "Third Level"}, {"InstallLocation", "C:\\Deep3"}});
    // An install location through the environment.
    file("C:\\Program Files\\Expand\\expand.exe");
    // The type applies to both values, so the display name is read from a REG_EXPAND_SZ too.
    entry(V::Machine64, "expand", {{"DisplayName", "Expand App"}, {"InstallLocation", "%ProgramFiles%\\Expand"}},
          p::REG_EXPAND_SZ);

    // Shortcuts: through %ProgramFiles%, a document, an uninstaller, an ID list, and three
    // spellings of one executable with different names.
    const std::string start = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    file("C:\\Program Files\\Env\\env.exe");
    shortcut(start + "\\Env Tool.lnk", "%ProgramFiles%\\Env\\env.exe", LinkForm::EnvironmentTarget);
    file("C:\\Docs\\manual.pdf");
    // The document exists, so it is its kind and not a missing target that keeps Manual out of the
    // list.
    shortcut(start + "\\Manual.lnk", "C:\\Docs\\manual.pdf");
    file("C:\\Tool\\uninstall.exe");
    shortcut(start + "\\Remove.lnk", "C:\\Tool\\uninstall.exe");
    // This link holds no path that could be listed, and no Shell Item is expected.
    shortcut(start + "\\Shell Item.lnk", "", LinkForm::IdListOnly);
    file("C:\\Same\\same.exe");
    // The entry and the two shortcuts below differ in case, slashes and name but share the id
    // "c:/same/same.exe", so they become one application. Of "Same App 2.1", "Same" and "same
    // app", the shortest name is the one expected.
    entry(V::Machine64, "same", {{"DisplayName", "Same App 2.1"}, {"DisplayIcon", "C:\\Same\\same.exe"}});
    shortcut(start + "\\Vendor\\Same.lnk", "c:\\Same\\same.exe");
    shortcut("C:\\Users\\Public\\Desktop\\same app.lnk", "C:/Same/same.exe");
    // Sorting without regard to ASCII case.
    for (const char* name : {"gamma", "alpha", "Beta"}) {
        // Compared byte by byte, "Beta" would come before "alpha", because capitals sort first in
        // ASCII; the mixed spelling makes such a sort fail.
        file(std::string("C:\\Sort\\") + name + ".exe");
        shortcut(start + "\\" + name + ".lnk", std::string("C:\\Sort\\") + name + ".exe");
    }
    // Too deep for the desktop (largest depth 2): depth 3 is not visited.
    file("C:\\Desk\\desk.exe");
    shortcut("C:\\Users\\user\\Desktop\\a\\b\\c\\Desk.lnk", "C:\\Desk\\desk.exe");

    const std::vector<AppEntry> list = listInstalledAppsUncached();
    std::vector<std::string> names;
    for (const AppEntry& e : list) names.push_back(e.name + "=" + e.exePath);
    const std::vector<std::string> expected = {
        "alpha=C:\\Sort\\alpha.exe",
        "Beta=C:\\Sort\\Beta.exe",
        "Env Tool=C:\\Program Files\\Env\\env.exe",
        "Expand App=C:\\Program Files\\Expand\\expand.exe",
        "Foo Studio=C:\\Studio\\foostudio.exe",
        "gamma=C:\\Sort\\gamma.exe",
        "Icon Zero=C:\\App\\app.exe",
        "Same=C:\\Same\\same.exe",
        "Setup Only=C:\\Setup\\setup.exe",
        "Text Component=C:\\Sys2\\sys2.exe",
        "Third Level=C:\\Deep3\\l1\\l2\\third.exe",
        "Unins App=C:\\Unins\\app.exe",
        "Wanted Many=C:\\Many\\a100.exe",
        "Zzz Bundle=C:\\Big\\large.exe",
    };
    EXPECT_EQ(names, expected);
    const AppEntry* same = byName(list, "Same");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->id, "c:/same/same.exe");
    EXPECT_STREQ(same->kind, "installed");
    EXPECT_EQ(same->pid, 0u);

    // The reply comes through the cache, which is still empty here, so it is built from the same
    // machine. Finding the text at position 0 tests a prefix. Since the object closes right after
    // "kind", it also shows that no pid is written for an installed application.
    const std::string reply = listInstalledAppsReply();
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"data\":[{\"id\":\"c:/sort/alpha.exe\",\"name\":\"alpha\",\"exePath\":"
                          "\"C:\\\\Sort\\\\alpha.exe\",\"kind\":\"installed\"},",
                          0),
              0u)
        << reply;
}

// Fault mended: Windows finds a file whatever the case of its path, so a shortcut target or
// an uninstall entry's icon spelt in another case names the application all the same.
TEST_F(InstalledAppsTest, PathsSpeltInAnotherCaseAreFound) {
    using V = rh::View;
    const std::string start = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    file("C:\\Apps\\Gamma\\gamma.exe");
    shortcut(start + "\\Gamma Tool.lnk", "C:\\APPS\\GAMMA\\GAMMA.EXE");
    file("C:\\Apps\\Delta\\Delta.exe");
    entry(V::Machine64, "delta", {{"DisplayName", "Delta"}, {"DisplayIcon", "c:\\apps\\delta\\delta.exe,0"}});
    // The folder exists but the file does not, under any spelling: ignoring case must not turn
    // into accepting a missing target.
    shortcut(start + "\\Missing.lnk", "C:\\APPS\\GAMMA\\OTHER.EXE");
    const std::vector<AppEntry> list = listInstalledAppsUncached();
    std::vector<std::string> names;
    for (const AppEntry& e : list) names.push_back(e.name + "=" + e.id);
    EXPECT_EQ(names, (std::vector<std::string>{"Delta=c:/apps/delta/delta.exe", "Gamma Tool=c:/apps/gamma/gamma.exe"}));
}

TEST_F(InstalledAppsTest, KnownFoldersAgreeWithTheEnvironment) {
    EXPECT_EQ(knownFolderPath(p::FOLDERID_LocalAppData), wide(test::SimWorld::kLocalAppData));
    EXPECT_EQ(knownFolderPath(p::FOLDERID_PublicDesktop), u"C:\\Users\\Public\\Desktop");
    EXPECT_EQ(knownFolderPath(p::FOLDERID_ProgramFilesCommonX86), u"C:\\Program Files (x86)\\Common Files");
    // The lookup follows the environment as it is at the time of the call, and the Programs folder
    // below moves along with APPDATA.
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"APPDATA", u"D:\\Roam"));
    EXPECT_EQ(knownFolderPath(p::FOLDERID_RoamingAppData), u"D:\\Roam");
    EXPECT_EQ(knownFolderPath(p::FOLDERID_Programs), u"D:\\Roam\\Microsoft\\Windows\\Start Menu\\Programs");
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"APPDATA", nullptr));
    // Kept so that it can be put back after the check that an unset variable gives an empty path.
    const std::u16string local = p::environmentVariable(u"LOCALAPPDATA");
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"LOCALAPPDATA", nullptr));
    EXPECT_EQ(knownFolderPath(p::FOLDERID_LocalAppData), u"");
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"LOCALAPPDATA", local.c_str()));
    const p::GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(knownFolderPath(unknown), u"");
}

// Atomic because request threads and the refresh may read it while the test's own thread is the
// one that sets it.
std::atomic<std::uint64_t> gFakeTicks{1000};
std::uint64_t fakeTicks() { return gFakeTicks.load(); }

TEST_F(InstalledAppsTest, TheCacheRefreshesOnceAfterFiveMinutesAndKeepsAListAnEmptyBuildLacks) {
    setInstalledAppClockForTesting(&fakeTicks);
    gFakeTicks = 1000;
    // An empty machine is built anew on every request.
    EXPECT_EQ(listInstalledAppsReply(), "{\"ok\":true,\"data\":[]}");
    // The clock still stands at 1000, so First can only appear if the empty list before it was not
    // kept.
    file("C:\\App\\app.exe");
    entry(rh::View::Machine64, "a", {{"DisplayName", "First"}, {"DisplayIcon", "C:\\App\\app.exe"}});
    EXPECT_NE(listInstalledAppsReply().find("\"First\""), std::string::npos);

    entry(rh::View::Machine64, "a", {{"DisplayName", "Renamed"}, {"DisplayIcon", "C:\\App\\app.exe"}});
    // One millisecond short of five minutes: the old name is still served and no refresh is
    // counted.
    gFakeTicks = 1000 + 299999;
    EXPECT_NE(listInstalledAppsReply().find("\"First\""), std::string::npos);
    EXPECT_EQ(installedAppRefreshesForTesting(), 0u);

    gFakeTicks = 1000 + 300000;
    // Eight requests meet the expired list together, yet they may start only one refresh between
    // them.
    std::vector<std::thread> requests;
    for (int i = 0; i < 8; ++i) requests.emplace_back([] { listInstalledAppsReply(); });
    for (std::thread& t : requests) t.join();
    // The refresh runs apart from the requests, so without this wait the count and the new name
    // might be read too early.
    waitForInstalledAppRefreshForTesting();
    EXPECT_EQ(installedAppRefreshesForTesting(), 1u);
    EXPECT_NE(listInstalledAppsReply().find("\"Renamed\""), std::string::npos);

    // A refresh that finds nothing keeps the list and restarts the five minutes.
    ASSERT_TRUE(rh::deleteKey(rh::View::Machine64, kUninstall + std::u16string(u"a")));
    // The last refresh was stamped 1000 + 300000, so this is exactly five minutes later and the
    // list has expired again.
    gFakeTicks = 1000 + 600000;
    EXPECT_NE(listInstalledAppsReply().find("\"Renamed\""), std::string::npos);
    waitForInstalledAppRefreshForTesting();
    EXPECT_EQ(installedAppRefreshesForTesting(), 2u);
    EXPECT_NE(listInstalledAppsReply().find("\"Renamed\""), std::string::npos);
    // The age is counted from the empty refresh at 1000 + 600000. Had that refresh not restarted
    // the time, this request would call for a third one.
    gFakeTicks = 1000 + 600000 + 299999;
    listInstalledAppsReply();
    EXPECT_EQ(installedAppRefreshesForTesting(), 2u);
}

}  // namespace
}  // namespace kova
