// LastError and the exit words, the setup log and its folder, and the elevation check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "steam_setup/elevation.h"
#include "steam_setup/exit_codes.h"
#include "steam_setup/setup_log.h"
#include "steam_setup/tests/setup_world.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
using namespace test_world;

class Spine : public kova::test::SimWorldTest {};

// One exit code handed to recordExitCode, with the word it must leave in LastError and in the exit
// line.
struct WordCase {
    std::int32_t code;
    std::u16string word;
};

TEST_F(Spine, RecordExitCodeStoresTheWordOfEachCode) {
    TokenScope token("elevated");
    // Codes 20 to 26 each have a word of their own. 5, 28 and -1 lie outside the known range and
    // must get internal_error, the word that 27 has by right, so an unexpected code still leaves a
    // readable reason.
    const std::vector<WordCase> cases = {
        {20, u"not_elevated"},      {21, u"invalid_arguments"}, {22, u"website_install_present"},
        {23, u"verification_failed"}, {24, u"device_busy"},     {25, u"device_not_started"},
        {26, u"busy_retries_exhausted"}, {27, u"internal_error"}, {5, u"internal_error"},
        {28, u"internal_error"},    {-1, u"internal_error"},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.code);
        LogCapture log(world);
        // The code comes back unchanged even when its word is the fallback: -1 is stored as
        // internal_error and still returned as -1.
        EXPECT_EQ(recordExitCode(c.code), c.code);
        const RawValue value = readRaw(kSteamKey, u"LastError");
        ASSERT_TRUE(value.present);
        EXPECT_EQ(value.type, p::REG_SZ);
        // The terminator is part of the stored size.
        EXPECT_EQ(value.bytes, wideBytes(c.word));
        // Comparing the whole list also shows that an elevated run logs no "could not record" line
        // beside the exit line.
        EXPECT_EQ(log.messages(), std::vector<std::string>{"exit " + std::to_string(c.code) + " (" +
                                                           p::narrow(c.word) + ")"});
    }
}

TEST_F(Spine, RecordingSuccessDeletesLastErrorSilently) {
    TokenScope token("elevated");
    {
        // Neither key nor value: nothing but the exit line.
        LogCapture log(world);
        EXPECT_EQ(recordExitCode(0), 0);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"exit 0"});
    }
    // Leaves a LastError for the next success to delete. InstallDir is put beside it in the same
    // key to show that success removes the one value and not the key.
    recordExitCode(23);
    ASSERT_TRUE(readRaw(kSteamKey, u"LastError").present);
    ASSERT_TRUE(writeSteamString(u"InstallDir", u"D:\\Games\\KOVA"));
    {
        LogCapture log(world);
        EXPECT_EQ(recordExitCode(0), 0);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"exit 0"});
    }
    EXPECT_FALSE(readRaw(kSteamKey, u"LastError").present);
    EXPECT_EQ(readSteamString(u"InstallDir"), u"D:\\Games\\KOVA");
    // A later failure writes it again.
    recordExitCode(25);
    EXPECT_EQ(readRaw(kSteamKey, u"LastError").bytes, wideBytes(u"device_not_started"));
}

TEST_F(Spine, ANonElevatedRecordSaysItCouldNotRecord) {
    // With no token record the process does not count as elevated, so the write to the key is
    // refused.
    TokenScope token(nullptr);
    LogCapture log(world);
    EXPECT_EQ(recordExitCode(20), 20);
    EXPECT_FALSE(readRaw(kSteamKey, u"LastError").present);
    // The order matters: the failed write is reported first, then the exit line, which still
    // carries the word. The log is thus the one place where this run's reason can be read.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"could not record LastError=not_elevated", "exit 20 (not_elevated)"}));
}

TEST_F(Spine, LogLinesAreStampedUtf8WithCrLf) {
    LogCapture log(world);
    // Covers the conversions whose width could go wrong: text outside ASCII, an unsigned value
    // above the signed 32-bit maximum (4000000000 against 2147483647), which would print as
    // negative if read as signed, and a negative int.
    logLine(u"caf\u00e9 %ls %lu %d", u"\u4e2d\u6587", static_cast<p::DWORD>(4000000000u), -3);
    // 3000 units are more than one line holds, which forces the cut checked below.
    logLine(u"%ls", std::u16string(3000, u'x').c_str());
    const std::string text = log.text();
    ASSERT_GE(text.size(), 3u);
    // The log must not begin with a UTF-8 byte order mark.
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
    const std::string pid = std::to_string(p::GetCurrentProcessId());
    // The brackets around the process id are escaped because the pattern would otherwise read them
    // as a character class. The accented letter is expected as two bytes and each Chinese
    // character as three.
    const std::regex first("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z \\[" + pid +
                           "\\] caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 4000000000 -3\r\n");
    EXPECT_TRUE(std::regex_search(text, first)) << text.substr(0, 80);
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    // Cut to the first 2047 units.
    EXPECT_EQ(messages[1], std::string(2047, 'x'));
    // The last line is the cut one, so these two checks show that the limit takes text from the
    // message and leaves the line ending whole.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text[text.size() - 2], '\r');
}

TEST_F(Spine, LogLinesCarryTheUtcTimeAndTheProcess) {
    LogCapture log(world);
    p::fixWallClockForTests(1772694489);  // 2026-03-05T07:08:09Z
    logLine(u"stamped");
    p::fixWallClockForTests(-1);
    // The whole file is compared, so anything before the stamp or after the line ending would fail
    // here.
    EXPECT_EQ(log.text(), "2026-03-05T07:08:09Z [" + std::to_string(p::GetCurrentProcessId()) + "] stamped\r\n");
}

TEST_F(Spine, AFailingLogWriteIsIgnored) {
    fs::create_directories(world.hostPath("C:\\Temp"));
    kova::test::writeFile(world.hostPath("C:\\Temp\\readonly.log"), "");
    // A handle that cannot write: every line fails there and still reaches the console.
    logHandle = p::CreateFileW(u"C:\\Temp\\readonly.log", p::GENERIC_READ, p::FILE_SHARE_READ, nullptr,
                               p::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(logHandle, p::INVALID_HANDLE_VALUE);
    logLine(u"lost");
    // A failed write must leave the handle as it was: logLine neither closes nor resets it, and
    // closeLog still has it to close.
    EXPECT_NE(logHandle, p::INVALID_HANDLE_VALUE);
    closeLog();
    EXPECT_EQ(kova::test::readFile(world.hostPath("C:\\Temp\\readonly.log")), "");
}

TEST_F(Spine, TheLogIsAppendedAcrossRuns) {
    // Just the root is made here. The logs folder below it is left to openLog, which makes it in
    // the first round and finds it in the second.
    fs::create_directories(world.hostPath("C:\\Program Files\\KOVA Steam Driver"));
    for (const char16_t* message : {u"first run", u"second run"}) {
        openLog(u"C:\\Program Files\\KOVA Steam Driver");
        ASSERT_NE(logHandle, p::INVALID_HANDLE_VALUE);
        logLine(u"%ls", message);
        closeLog();
    }
    const std::string text =
        kova::test::readFile(world.hostPath("C:\\Program Files\\KOVA Steam Driver\\logs\\kova_steam_setup.log"));
    const std::size_t first = text.find("first run\r\n");
    ASSERT_NE(first, std::string::npos);
    // The search starts where the first message was found, so this fails both when the second open
    // empties the file and when it writes over the beginning.
    EXPECT_NE(text.find("second run\r\n", first), std::string::npos);
}

TEST_F(Spine, ANewLogsFolderInheritsTheStagingRootsEntries) {
    TokenScope token("elevated");
    p::PSECURITY_DESCRIPTOR given = nullptr;
    // OICI passes each of the three entries on to files and folders made inside, and P keeps out
    // entries from the parent folder. The count expected on logs is therefore exactly these three.
    ASSERT_TRUE(p::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", 1, &given, nullptr));
    p::SECURITY_ATTRIBUTES attributes{sizeof attributes, given, p::FALSE};
    ASSERT_TRUE(p::CreateDirectoryW(u"C:\\Program Files\\KOVA Steam Driver", &attributes));
    // The attributes point at this descriptor without owning it, so it can be freed only after
    // CreateDirectoryW has used it.
    p::LocalFree(given);
    openLog(u"C:\\Program Files\\KOVA Steam Driver");
    ASSERT_NE(logHandle, p::INVALID_HANDLE_VALUE);
    closeLog();
    for (const char16_t* path : {u"C:\\Program Files\\KOVA Steam Driver\\logs"}) {
        p::ACL* dacl = nullptr;
        p::PSECURITY_DESCRIPTOR read = nullptr;
        ASSERT_EQ(p::GetNamedSecurityInfoW(path, p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &read),
                  0u);
        // A missing DACL would mean unrestricted access, and the count below reads through this
        // pointer, so the test stops here.
        ASSERT_NE(dacl, nullptr);
        EXPECT_EQ(dacl->AceCount, 3u);
        p::LPWSTR text = nullptr;
        ASSERT_TRUE(p::ConvertSecurityDescriptorToStringSecurityDescriptorW(read, 1, p::DACL_SECURITY_INFORMATION,
                                                                             &text, nullptr));
        // The count alone would also match three other entries, so the Users entry is looked for
        // with its exact access mask.
        EXPECT_NE(p::narrow(text).find("0x1200a9;;;BU"), std::string::npos) << p::narrow(text);
        p::LocalFree(text);
        // The DACL pointer refers into this descriptor, so freeing the descriptor ends both and
        // the DACL is not freed by itself.
        p::LocalFree(read);
    }
}

TEST_F(Spine, LinksKeepTheLogClosed) {
    // A "logs" folder that is a junction.
    fs::create_directories(world.hostPath("C:\\Elsewhere"));
    fs::create_directories(world.hostPath("C:\\Root1"));
    // A directory symlink on the host plays the junction.
    fs::create_directory_symlink(world.hostPath("C:\\Elsewhere"), world.hostPath("C:\\Root1\\logs"));
    openLog(u"C:\\Root1");
    EXPECT_EQ(logHandle, p::INVALID_HANDLE_VALUE);
    // A closed handle is not enough: opening the file first and checking afterwards could already
    // have created it behind the link, so the target folder must still lack it.
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\Elsewhere\\kova_steam_setup.log")));

    // A log file that is a link: not written through.
    fs::create_directories(world.hostPath("C:\\Root2\\logs"));
    // Known contents, so that truncating the target shows up as well as appending to it.
    kova::test::writeFile(world.hostPath("C:\\Elsewhere\\target.txt"), "untouched");
    fs::create_symlink(world.hostPath("C:\\Elsewhere\\target.txt"),
                       world.hostPath("C:\\Root2\\logs\\kova_steam_setup.log"));
    openLog(u"C:\\Root2");
    EXPECT_EQ(logHandle, p::INVALID_HANDLE_VALUE);
    // Logging with no open file must still be allowed, and the line must not find its way into the
    // link's target.
    logLine(u"only on the console");
    EXPECT_EQ(kova::test::readFile(world.hostPath("C:\\Elsewhere\\target.txt")), "untouched");
}

// A token description for TokenScope, null for none, and the answer isElevated must give under it.
struct TokenCase {
    const char* record;
    bool elevated;
};

TEST_F(Spine, ElevationNeedsTheElevatedTokenAndTheAdministratorsGroup) {
    // Elevation needs both conditions, so an elevated token without the administrators group is
    // refused, and so is an integrity level on its own. The three fail entries make one query fail
    // at a time: an error must count as not elevated, never as a yes.
    const std::vector<TokenCase> cases = {
        {nullptr, false},
        {"elevated", true},
        {"system", true},
        {"elevated,no-admins", false},
        {"elevated,fail=open:5", false},
        {"elevated,fail=elevation:87", false},
        {"elevated,fail=membership:5", false},
        {"integrity=12288", false},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.record ? c.record : "(none)");
        TokenScope token(c.record);
        EXPECT_EQ(isElevated(), c.elevated);
    }
}

}  // namespace
}  // namespace kova::steam_setup
