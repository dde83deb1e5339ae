/*
 * Checks how running programs with audio sessions become application entries, and how paths become
 * ids, names and exclusions. The two plain tests feed literal paths to the path helpers; the
 * others run simulated processes in a simulated audio world, have them open sessions on a speaker
 * device or a virtual cable, and compare what the listing functions return. The order in which
 * sessions are opened matters, because several processes of one executable collapse into one entry
 * that keeps a single pid.
 */
#include "engine/routing/running_audio_apps.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/driver/tests/audio_world_fixture.h"
#include "engine/routing/catalogue_replies.h"
#include "engine/routing/tests/catalogue_fixtures.h"
#include "kova/platform/audio/audio_session_host.h"
#include "kova/platform/com.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/system/version_info.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;
using catalogue_test::installSimApp;
using catalogue_test::SimApp;

constexpr char16_t kSpeakers[] = u"{0.0.0.00000000}.{speakers}";

class RunningAudioAppsTest : public audio_test::AudioWorldTest {
protected:
    void SetUp() override {
        AudioWorldTest::SetUp();
        ASSERT_TRUE(sa::installVirtualEndpoints());
        ASSERT_TRUE(as::addDevice(sa::physicalOutput(kSpeakers, u"Speakers")));
        // Roles 0 to 2 are console, multimedia and communications. All three point at the
        // speakers, so the default endpoint is the same whichever role a listing asks for.
        for (int role = 0; role < 3; ++role) {
            ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, static_cast<p::ERole>(role), kSpeakers));
        }
        ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(0, 0), p::DEVICE_STATE_ACTIVE));
        as::clearSessionFaults();
    }
    void TearDown() override {
        // Runs even when an ASSERT ended the test early, so an injected fault cannot reach the
        // next test.
        as::clearSessionFaults();
        AudioWorldTest::TearDown();
    }
    std::string cableZero() const { return narrow(sa::virtualEndpointId(0, 0)); }
    // Takes the Windows path that the listings report and returns what SimApp needs to start the
    // program. Without rc the program carries no version resource.
    std::string install(const std::string& windowsPath, const std::string& rc = {}) {
        return installSimApp(world, windowsPath, rc);
    }
};

std::string narrowOf(const std::u16string& text) { return p::narrow(text); }

// Trailing blanks and tabs go but a leading blank stays, backslashes become slashes, and only
// ASCII letters are lowered: the accented capital keeps its UTF-8 bytes C3 89. That literal is
// split because a hex escape would otherwise swallow the following "c" as another digit.
TEST(CanonicalAppId, MadeFromThePathAsWritten) {
    struct Row {
        std::u16string path;
        std::string id;
    } rows[] = {
        {u"C:\\Program Files\\App\\App.EXE  ", "c:/program files/app/app.exe"},
        {u"C:\\Spiele\\\u00C9cole\\X.exe", "c:/spiele/\xC3\x89" "cole/x.exe"},
        {u"C:\\a\\b.exe\t \t", "c:/a/b.exe"},
        {u" C:\\a\\b.exe", " c:/a/b.exe"},
        {u"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(canonicalAppId(row.path), row.id) << narrowOf(row.path);
    // Both kinds of separator count and the last one decides, so the mixed path gives only its
    // final part.
    EXPECT_EQ(lowerFileName(u"C:\\Dir/Sub\\Player.EXE"), u"player.exe");
    EXPECT_EQ(lowerFileName(u"NoSlash.Exe"), u"noslash.exe");
}

TEST(ExcludedApps, SystemProgramsBelowTheWindowsFolderOnly) {
    struct Row {
        const char16_t* path;
        bool excluded;
    } rows[] = {
        {u"C:\\WINDOWS\\explorer.exe", true},
        {u"c:/windows/SystemApps/x/y.exe", true},
        {u"C:\\Windows\\System32\\taskmgr.exe", true},
        {u"C:\\Windows\\System32\\notepad.exe", false},
        {u"D:\\explorer.exe", false},
        {u"C:\\WindowsApps\\explorer.exe", false},
        {u"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(isExcludedApp(row.path), row.excluded) << narrowOf(row.path);
    // With no Windows folder to compare against, nothing is excluded. The check is an EXPECT, so
    // the line that restores the folder query still runs if it fails.
    p::system_host::failWindowsDirectory(true);
    EXPECT_FALSE(isExcludedApp(u"C:\\Windows\\explorer.exe"));
    p::system_host::failWindowsDirectory(false);
}

TEST_F(RunningAudioAppsTest, TwoProcessesOfOneExecutableAreOneEntryWithTheFirstPid) {
    const std::string exe = install("C:\\Program Files\\Foo\\Foo.exe");
    SimApp first(world, exe), second(world, exe);
    ASSERT_TRUE(first.command("open", "opened 0"));  // a session, not playing
    ASSERT_TRUE(second.openAndPlay());
    const std::vector<AppEntry> apps = listRunningAudioApps();
    ASSERT_EQ(apps.size(), 1u);
    // The pid comes from the first process although only the second is playing; one playing
    // session is enough to make the merged entry active.
    EXPECT_EQ(apps[0].pid, static_cast<std::uint32_t>(first.pid()));
    EXPECT_TRUE(apps[0].isActive);
    EXPECT_EQ(apps[0].id, "c:/program files/foo/foo.exe");
    EXPECT_EQ(apps[0].exePath, "C:\\Program Files\\Foo\\Foo.exe");
    EXPECT_EQ(apps[0].name, "Foo");
    EXPECT_STREQ(apps[0].kind, "running");

    ASSERT_TRUE(second.command("pause 0", "paused 0"));
    const std::vector<AppEntry> paused = listRunningAudioApps();
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_FALSE(paused[0].isActive);

    second.kill();
    first.kill();  // sessions go with their processes
    EXPECT_EQ(listAudioSessionsReply(), "{\"ok\":true,\"data\":[]}");
}

TEST_F(RunningAudioAppsTest, AProcessOnTheDefaultAndACableIsListedOnceAnotherOnlyOnTheCableAgain) {
    const std::string exe = install("C:\\Apps\\Player\\player.exe");
    SimApp both(world, exe), cableOnly(world, exe);
    // The cable's listing folds both processes into the one it meets first: cableOnly.
    ASSERT_TRUE(cableOnly.openAndPlay(cableZero()));
    ASSERT_TRUE(both.openAndPlay());
    // The speaker session opened by openAndPlay has index 0, so this one on the cable is index 1,
    // which the play command below names.
    ASSERT_TRUE(both.command("open " + cableZero(), "opened 1"));
    ASSERT_TRUE(both.command("play 1", "playing 1"));

    EXPECT_EQ(listRunningAudioApps().size(), 1u);
    const std::vector<AppEntry> all = listAllEndpointAudioApps();
    ASSERT_EQ(all.size(), 1u);  // one listing folds processes by id
    EXPECT_EQ(all[0].pid, static_cast<std::uint32_t>(cableOnly.pid()));  // the cables appeared first
    const std::vector<AppEntry> onCable = listEndpointAudioApps(sa::virtualEndpointId(0, 0));
    ASSERT_EQ(onCable.size(), 1u);
    EXPECT_EQ(onCable[0].pid, static_cast<std::uint32_t>(cableOnly.pid()));
    EXPECT_TRUE(listEndpointAudioApps(u"").empty());

    // The reply keeps two entries with one id: the process found on the default output, and the
    // cable's entry because its pid differs.
    const std::string reply = listAudioSessionsReply();
    const std::string id = "\"id\":\"c:/apps/player/player.exe\"";
    std::size_t count = 0;
    for (std::size_t at = reply.find(id); at != std::string::npos; at = reply.find(id, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << reply;
    // Matching on through the next member pins the whole number, so pid 12 cannot match inside
    // 123.
    EXPECT_NE(reply.find("\"pid\":" + std::to_string(both.pid()) + ",\"isActive\":true"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"pid\":" + std::to_string(cableOnly.pid()) + ",\"isActive\":true"), std::string::npos)
        << reply;
}

TEST_F(RunningAudioAppsTest, ProtectedSystemSoundsAndPidZeroSessionsNeverAppear) {
    SimApp guarded(world, install("C:\\Service\\guarded.exe"));
    SimApp player(world, install("C:\\Apps\\Tune\\tune.exe"));
    SimApp chime(world, install("C:\\Apps\\Chime\\chime.exe"));
    ASSERT_TRUE(guarded.openAndPlay());
    ASSERT_TRUE(player.openAndPlay());
    // Playing only on the cable keeps chime's own session out of the default output's listing, so
    // its pid could get there only through the system-sounds session.
    ASSERT_TRUE(chime.openAndPlay(cableZero()));
    ASSERT_TRUE(p::process_host::setProcessProtected(static_cast<p::DWORD>(guarded.pid()), true));
    // The system-sounds session reports a pid that would otherwise be listed.
    ASSERT_TRUE(as::setSystemSoundsProcess(static_cast<p::DWORD>(chime.pid())));
    ASSERT_TRUE(as::setIdleSession(kSpeakers, true));

    const std::vector<AppEntry> apps = listRunningAudioApps();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, static_cast<std::uint32_t>(player.pid()));
    EXPECT_EQ(apps[0].name, "tune");
}

TEST_F(RunningAudioAppsTest, ListsOnAThreadAlreadyInASingleThreadedApartment) {
    SimApp player(world, install("C:\\Apps\\Tune\\tune.exe"));
    ASSERT_TRUE(player.openAndPlay());
    std::size_t listed = 0;
    // Both start with values the checks below reject, so a thread body that never ran would fail
    // the test.
    p::HRESULT first = p::E_FAIL, again = p::S_OK;
    std::thread([&] {
        first = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED);
        listed = listRunningAudioApps().size();
        // S_FALSE means COM is still initialised here in the same mode. Had the listing released
        // the caller's apartment, this call would return S_OK. Each of the two successful calls
        // needs its own CoUninitialize.
        again = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED);  // still this thread's apartment
        p::CoUninitialize();
        p::CoUninitialize();
    }).join();
    EXPECT_EQ(first, p::S_OK);
    EXPECT_EQ(again, p::S_FALSE);
    EXPECT_EQ(listed, 1u);
}

// Each row lets skip calls pass and fails the next one. Failing the manager or the enumerator
// loses the whole listing; failing one session loses only that entry. For QuerySessionControl2,
// system sounds and a pass and b fails, leaving one.
TEST_F(RunningAudioAppsTest, FailedSessionCallsOnlyLeaveEntriesOut) {
    SimApp a(world, install("C:\\Apps\\A\\a.exe")), b(world, install("C:\\Apps\\B\\b.exe"));
    ASSERT_TRUE(a.openAndPlay());
    ASSERT_TRUE(b.openAndPlay());
    struct Row {
        as::SessionCall call;
        unsigned skip;
        std::size_t listed;
    } rows[] = {
        {as::SessionCall::ActivateSessionManager, 0, 0},
        {as::SessionCall::GetSessionEnumerator, 0, 0},
        {as::SessionCall::GetSession, 1, 1},  // system sounds, then a's session fails
        {as::SessionCall::QuerySessionControl2, 2, 1},
    };
    for (const Row& row : rows) {
        as::clearSessionFaults();
        as::injectSessionFault(row.call, p::E_FAIL, row.skip, 1);
        EXPECT_EQ(listRunningAudioApps().size(), row.listed) << static_cast<unsigned>(row.call);
    }
    as::clearSessionFaults();
    p::process_host::failImageNameQueries(2);  // the path buffer doubles twice and still reads
    EXPECT_EQ(listRunningAudioApps().size(), 2u);
}

// Code page 1200 outweighs an exact language match in 1252, so the first row gives "Foo Player".
// For user language 0c07, both 0407 and 0807 share the low ten bits 0x07 without being equal to
// it, and the earlier one wins; an exact 0c07 beats the unrelated 0411 listed before it.
TEST_F(RunningAudioAppsTest, DisplayNamesByTranslationScoreElseTheFileStem) {
    if (!catalogue_test::haveResourceTools()) GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
    using V = catalogue_test::VersionResource;
    struct Row {
        const char* language;  // the user's
        V version;
        const char* expected;
    } rows[] = {
        {"0407", V{{{0x0407, 1252, "Deutscher Spieler"}, {0x0409, 1200, "Foo Player"}}}, "Foo Player"},
        {"0c07", V{{{0x0407, 1252, "Erster"}, {0x0807, 1252, "Zweiter"}}}, "Erster"},
        {"0c07", V{{{0x0411, 932, "Japan"}, {0x0c07, 1252, "Mine"}}}, "Mine"},
        {"0409", V{{{0x0407, 1252, nullptr}}}, "my.player"},  // a translation without its strings
        {"0409", V{{{0x0409, 1200, ""}}}, "my.player"},         // an empty description
    };
    int n = 0;
    for (const Row& row : rows) {
        writePolicy("policy/ui-language", row.language);
        // A folder per row, t0 to t4, keeps each executable's resource apart from the others. The
        // stem loses only its last extension, so my.player.exe falls back to "my.player".
        const std::string path = "C:\\Tools\\t" + std::to_string(n++) + "\\my.player.exe";
        const std::string host = install(path, catalogue_test::versionRc(row.version));
        ASSERT_FALSE(host.empty());
        std::u16string wide;
        ASSERT_TRUE(p::utf8ToUtf16(path, wide));
        EXPECT_EQ(narrow(executableDisplayName(wide)), row.expected) << row.expected;
    }
    SimApp bare(world, install("C:\\Tools\\bare\\my.player.exe"));
    ASSERT_TRUE(bare.openAndPlay());
    const ProcessDisplayInfo info = processDisplayName(static_cast<std::uint32_t>(bare.pid()));
    EXPECT_EQ(narrow(info.imagePath), "C:\\Tools\\bare\\my.player.exe");
    EXPECT_EQ(narrow(info.displayName), "my.player");
    // Pid 0 yields an empty result, not an error.
    EXPECT_TRUE(processDisplayName(0).imagePath.empty());
}

}  // namespace
}  // namespace kova
