// The activation state file: its exact bytes, the writer's refusals, the strict reader and
// deletion by handle.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "devnode/package/activation_state.h"
#include "devnode/tests/package/package_fixtures.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"

namespace kova::devnode::test {
namespace {

namespace fs = std::filesystem;

// Drives the state file's text builder, writer, parser, loader and deleter against a simulated
// C:\K. Most tests start from one valid state, break or replace a single part, then compare the
// result, the exact console text and what is left on disk. Open handles live in stateFiles, a map
// keyed by path that outlasts each call, so the tests check its entries and clear it between
// cases. The last test covers the number conversion whose rules show up in the parser's count
// rows.
const std::u16string kHash = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid state with one entry per flow: cable 0, render, active, and cable 3, capture, inactive.
// The flag fresh is left at its default, which the written text shows as 0. Callers get their own
// copy, so a row can damage it freely.
ActivationState twoAndTwo() {
    ActivationState s;
    s.version = u"26.8.10.5";
    s.date = u"01/15/2025";
    s.service = u"KovaAudio";
    s.infSha256 = kHash;
    s.catalog = {{0, false, true, u"{0.0.0.00000000}.{r0}"}, {3, true, false, u"{0.0.1.00000000}.{c3}"}};
    s.present = {u"SWD\\MMDEVAPI\\{0.0.0.00000000}.{r0}", u"SWD\\MMDEVAPI\\{0.0.1.00000000}.{c3}"};
    return s;
}

// Puts the low byte first and adds no byte-order mark: 'K' (0x4B) becomes 4B 00. The result is
// always an even number of bytes, which the odd-size row relies on.
std::string utf16le(const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// The text of twoAndTwo(), fixed in field order. Each count comes before its lines, and a
// catalogue line reads flow, cable, active, id, so {0, false, true, ...} becomes R|0|1|... and {3,
// true, false, ...} becomes C|3|0|....
const std::u16string kWritten =
    u"KOVA_DRIVER_ACTIVATION_STATE_V2\nversion=26.8.10.5\ndate=01/15/2025\nservice=KovaAudio\n"
    u"infSha256=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\nfresh=0\ncatalogCount=2\n"
    u"catalog=R|0|1|{0.0.0.00000000}.{r0}\ncatalog=C|3|0|{0.0.1.00000000}.{c3}\npresentCount=2\n"
    u"present=SWD\\MMDEVAPI\\{0.0.0.00000000}.{r0}\npresent=SWD\\MMDEVAPI\\{0.0.1.00000000}.{c3}\n";

// These strings are built at start-up in the order they stand, so kFull must stay above the
// descriptors that use it, and kProtected above kUsersWrite.
const std::string kFull = "0x1F01FF";
const std::string kProtected = "owner S-1-5-32-544\nace 0 0 " + kFull + " S-1-5-18\nace 0 0 " + kFull +
                               " S-1-5-32-544\nprotected\n";
// The owner differs from the one in kProtected, so a test can tell whether a file left on disk
// kept its own descriptor.
const std::string kBySystem = "owner S-1-5-18\nace 0 0 " + kFull + " S-1-5-18\nprotected\n";
// Differs from kProtected in the owner line alone, so a refusal can come only from the owner.
const std::string kUserOwned = "owner S-1-5-21-1-2-3-1001\nace 0 0 " + kFull + " S-1-5-18\nace 0 0 " + kFull +
                               " S-1-5-32-544\nprotected\n";
// Has the owner and both entries of kProtected but no "protected" line.
const std::string kUnprotected = "owner S-1-5-32-544\nace 0 0 " + kFull + " S-1-5-18\nace 0 0 " + kFull +
                                 " S-1-5-32-544\n";
// Keeps all of kProtected and adds one entry that lets Users write, so neither the right owner nor
// the protected mark is enough.
const std::string kUsersWrite = kProtected + "ace 0 0 0x2 S-1-5-32-545\n";

// Supplies the folder but no state file; each test makes its own through the writer or putState.
class ActivationStateTest : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        kova::test::SimWorldTest::SetUp();
        fs::create_directories(world.hostPath("C:\\K"));
    }
    // The map belongs to the process, not to the fixture, so a handle left in it would carry over
    // to the next test, whose world is a different one.
    void TearDown() override { stateFiles.clear(); }

    // Plants a file without going through the writer, so a test can choose bytes and a descriptor
    // that the writer would not produce. The file has to exist before its descriptor can be set.
    void putState(const std::string& bytes, const std::string& security = kProtected) {
        putFile(world, "C:\\K\\state", bytes);
        ASSERT_TRUE(platform::setStandInFileSecurity(u"C:\\K\\state", security));
    }
};

TEST_F(ActivationStateTest, TheWrittenFileIsExactProtectedAndHeld) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(writeActivationState(u"C:\\K\\state", twoAndTwo()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kova_devnode: persisted protected pre-bind activation state\n");
    // The bytes on disk are compared whole, so a byte-order mark, CR LF line ends or a trailing
    // NUL would fail here.
    EXPECT_EQ(kova::test::readFile(world.hostPath("C:\\K\\state")), utf16le(kWritten));
    EXPECT_EQ(activationStateText(twoAndTwo()), kWritten);
    // The count comes first because operator[] on the next line would insert an empty entry if the
    // path were absent.
    ASSERT_EQ(stateFiles.count(u"C:\\K\\state"), 1u);
    EXPECT_TRUE(privileged_input::isAdminOwnedProtected(stateFiles[u"C:\\K\\state"].handle()));

    // Nobody else writes it while this run holds it.
    platform::HANDLE writer = platform::CreateFileW(u"C:\\K\\state", platform::GENERIC_WRITE, 7, nullptr,
                                                    platform::OPEN_EXISTING, 0, nullptr);
    // The second open shares reading, writing and deleting (7), so the violation comes from the
    // sharing mode of the handle this run holds, not from what the newcomer allows.
    EXPECT_EQ(writer, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_SHARING_VIOLATION);

    // It reads back as written.
    ActivationState back;
    // The load works while the writer's handle is still held, so a run can read its own state back
    // without releasing it first.
    ASSERT_TRUE(loadActivationState(u"C:\\K\\state", back));
    EXPECT_EQ(activationStateText(back), kWritten);
    // The text has no line for this flag, so it does not survive a write and a load.
    EXPECT_FALSE(back.unchangedPackage);
}

// The create has to fail when the name exists, even though the file there is protected and owned
// by LocalSystem. Both its content and its descriptor are checked, since either could be replaced
// without the other.
TEST_F(ActivationStateTest, AnExistingFileIsNeverOverwritten) {
    putState("left by an earlier run", kBySystem);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeActivationState(u"C:\\K\\state", twoAndTwo()));
    // 0xB7 is 183, the Windows code for a name that already exists.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: safe create(activation state) failed (error 0x000000B7)\n");
    EXPECT_EQ(kova::test::readFile(world.hostPath("C:\\K\\state")), "left by an earlier run");
    // Its descriptor is still the one it had: owned by LocalSystem alone.
    const privileged_input::File kept = privileged_input::File::openAbsolute(
        u"C:\\K\\state", 100, privileged_input::kReadAccess, privileged_input::loadNativeApi());
    ASSERT_FALSE(kept.empty());
    platform::PSID owner = nullptr;
    platform::PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The owner pointer refers into the returned descriptor, so the comparison must come before
    // the descriptor is freed, and the owner is not freed by itself.
    ASSERT_EQ(platform::GetSecurityInfo(kept.handle(), platform::SE_FILE_OBJECT, platform::OWNER_SECURITY_INFORMATION,
                                        &owner, nullptr, nullptr, nullptr, &descriptor),
              0u);
    platform::PSID system = nullptr;
    // This SID is a separate allocation, which is why there are two LocalFree calls below.
    ASSERT_TRUE(platform::ConvertStringSidToSidW(u"S-1-5-18", &system));
    EXPECT_TRUE(platform::EqualSid(owner, system));
    platform::LocalFree(system);
    platform::LocalFree(descriptor);
}

// A create that succeeds is not enough: the writer checks the protection of the file it got, and
// on failure removes it and reports access denied (5).
TEST_F(ActivationStateTest, ACreatedFileThatIsNotProtectedIsDeletedAgain) {
    fs::create_directories(world.root() + "/policy");
    // The policy makes the simulated create ignore the descriptor it is given for this name, which
    // yields a file that exists but is not protected.
    kova::test::writeFile(world.root() + "/policy/nt-create", "drop-descriptor state\n");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(writeActivationState(u"C:\\K\\state", twoAndTwo()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: safe create(activation state) failed (error 0x00000005)\n");
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\K\\state")));
    // The failed file must not stay in the map either, or later calls would find a handle to a
    // deleted file.
    EXPECT_EQ(stateFiles.count(u"C:\\K\\state"), 0u);
}

// Each row breaks one rule of a valid state, and no refusal may leave a file behind. Some refusals
// print a message and others are silent, so the silence is checked too.
TEST_F(ActivationStateTest, TheWriterRefusesMalformedStates) {
    struct Row {
        const char* what;
        std::function<void(ActivationState&)> change;
        // True when the refusal prints the malformed-state line; false when standard error must
        // stay empty.
        bool loud;
    };
    // The length rows sit just past a limit: 65 characters, 33 characters, 63 digits, 21 ids. In
    // the repeated-cable row the second entry has another id and another active flag, yet cable 0
    // with render already appears in the first, and that pair must be unique.
    const Row rows[] = {
        {"a 65-character version", [](auto& s) { s.version = std::u16string(65, u'1'); }, true},
        {"a version with a line feed", [](auto& s) { s.version = u"26.8\n.10.5"; }, true},
        {"a 33-character date", [](auto& s) { s.date = std::u16string(33, u'1'); }, true},
        {"another service", [](auto& s) { s.service = u"Kova"; }, true},
        {"a 63-digit hash", [](auto& s) { s.infSha256.pop_back(); }, true},
        {"a non-hex hash", [](auto& s) { s.infSha256[5] = u'x'; }, true},
        {"a fresh state with a catalogue", [](auto& s) { s.fresh = true; }, true},
        {"21 present ids",
         [](auto& s) {
             // The ids run from id0 to id20, all different, so the row fails on the number of ids
             // and not on a duplicate.
             s.present.clear();
             for (int i = 0; i < 21; ++i) s.present.push_back(u"id" + platform::widen(std::to_string(i)));
         },
         true},
        {"a cable and flow twice", [](auto& s) { s.catalog[1] = {0, false, false, u"other"}; }, false},
        {"an endpoint id holding a bar", [](auto& s) { s.catalog[0].endpointId = u"a|b"; }, false},
        {"a present id of 1025 characters", [](auto& s) { s.present[0] = std::u16string(1025, u'p'); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ActivationState s = twoAndTwo();
        row.change(s);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(writeActivationState(u"C:\\K\\state", s));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  row.loud ? "kova_devnode: refusing malformed activation state\n" : "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(fs::exists(world.hostPath("C:\\K\\state")));
    }
    testing::internal::CaptureStderr();
    // The state is valid but the path has no drive, so it is the path that is refused, without a
    // message.
    EXPECT_FALSE(writeActivationState(u"K\\state", twoAndTwo()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Strict about structure, looser about numbers: counts and cables go through a conversion that
// takes leading blanks, a sign and even no digits, but leftover characters are refused. Thus "= 0"
// and "=+0" pass while "=0 " fails, and -4294967295 wraps to 1 and matches the single catalogue
// line after it.
TEST_F(ActivationStateTest, TheReaderAcceptsOnlyTheStrictForm) {
    // The fields up to fresh, all valid, so a row built on it can fail only by the counts and
    // entries it adds.
    const std::u16string head =
        u"KOVA_DRIVER_ACTIVATION_STATE_V2\nversion=26.8.10.5\ndate=01/15/2025\nservice=KovaAudio\ninfSha256=" + kHash +
        u"\nfresh=0\n";
    // Two catalogue entries with no present ids: the two counts need not agree.
    const std::u16string tail2 = u"catalogCount=2\ncatalog=R|0|1|{0.0.0.00000000}.{r0}\n"
                                 u"catalog=C|3|0|{0.0.1.00000000}.{c3}\npresentCount=0\n";
    // The count is always 1 and matches the single line, so the verdict rests on that line's own
    // fields.
    auto withCatalogLine = [&](const std::u16string& line) {
        return head + u"catalogCount=1\n" + line + u"\npresentCount=0\n";
    };
    struct Row {
        const char* what;
        std::u16string text;
        bool ok;
    };
    std::u16string crlf;
    for (char16_t c : kWritten) {
        // Every line feed becomes two CR LF pairs, which puts a blank line after each line of the
        // text.
        if (c == u'\n') crlf += u"\r\n\r\n";
        else crlf += c;
    }
    std::u16string upperHash = kWritten;
    upperHash.replace(upperHash.find(kHash), 64, upperCaseHex(kHash));
    const Row rows[] = {
        {"the written form", kWritten, true},
        {"CR LF line ends with blank lines", crlf, true},
        {"a byte-order mark", u"\uFEFF" + kWritten, false},
        {"an upper-case hash", upperHash, true},
        {"catalogCount=21", head + u"catalogCount=21\npresentCount=0\n", false},
        {"an empty catalogue count", head + u"catalogCount=\npresentCount=0\n", true},
        {"a count with a blank before it", head + u"catalogCount= 0\npresentCount=+0\n", true},
        {"a count with a blank after it", head + u"catalogCount=0 \npresentCount=0\n", false},
        {"a negative count that wraps to 1",
         head + u"catalogCount=-4294967295\ncatalog=R|0|1|{r0}\npresentCount=0\n", true},
        {"cable 10", withCatalogLine(u"catalog=R|10|1|{r0}"), false},
        {"a flow X", withCatalogLine(u"catalog=X|0|1|{r0}"), false},
        {"active 2", withCatalogLine(u"catalog=R|0|2|{r0}"), false},
        {"an empty id", withCatalogLine(u"catalog=R|0|1|"), false},
        {"cable +3", withCatalogLine(u"catalog=R|+3|1|{r0}"), true},
        {"one line too many", kWritten + u"present=extra\n", false},
        {"a fresh state with a catalogue",
         u"KOVA_DRIVER_ACTIVATION_STATE_V2\nversion=1\ndate=d\nservice=kovaaudio\ninfSha256=" + kHash +
             u"\nfresh=1\ncatalogCount=1\ncatalog=R|0|1|{r0}\npresentCount=0\n",
         false},
        {"present ids equal but for case", head + u"catalogCount=0\npresentCount=2\npresent=SWD\\a\npresent=swd\\A\n",
         false},
        {"two catalogue entries", head + tail2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ActivationState out;
        // A marker that shows whether a refused parse touched the caller's state; a partly filled
        // result would replace it.
        out.version = u"untouched";
        EXPECT_EQ(parseActivationState(row.text, out), row.ok);
        if (!row.ok) { EXPECT_EQ(out.version, u"untouched"); }
    }
    ActivationState wrapped;
    ASSERT_TRUE(parseActivationState(head + u"catalogCount=0\npresentCount=0\n", wrapped));
    // The same object is parsed into twice. The first text has no entries, so entry 0 can come
    // only from this one, and "+3" must arrive as cable 3.
    ASSERT_TRUE(parseActivationState(withCatalogLine(u"catalog=C|+3|0|{c3}"), wrapped));
    EXPECT_EQ(wrapped.catalog.at(0).cable, 3u);
    EXPECT_TRUE(wrapped.catalog.at(0).capture);
}

// Two kinds of failure: a file that is absent or badly protected gives the missing-or-unsafe
// message, while a protected file with bad content fails silently.
TEST_F(ActivationStateTest, LoadingJudgesTheFileBeforeItsText) {
    struct Row {
        const char* what;
        std::string bytes;
        std::string sddl;
        std::string error;
        bool ok;
    };
    const std::string good = utf16le(kWritten);
    const std::string missing = "kova_devnode: activation state missing or unsafe\n";
    // The rows with a bad descriptor hold good text, and the rows with bad text have a good
    // descriptor, so each failure has one cause. The embedded NUL is two zero bytes, one whole
    // UTF-16 unit, which keeps the size even.
    const Row rows[] = {
        {"a protected file", good, kProtected, "", true},
        {"owned by a user", good, kUserOwned, missing, false},
        {"a DACL that is not protected", good, kUnprotected, missing, false},
        {"a DACL letting Users write", good, kUsersWrite, missing, false},
        {"an odd size", good + "x", kProtected, "", false},
        {"an embedded NUL", utf16le(u"KOVA") + std::string(2, '\0') + good, kProtected, "", false},
        {"an empty file", "", kProtected, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Handles go first, so that none kept from the previous row can stand in for the file
        // planted next.
        stateFiles.clear();
        fs::remove(world.hostPath("C:\\K\\state"));
        putState(row.bytes, row.sddl);
        ActivationState out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(loadActivationState(u"C:\\K\\state", out), row.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.error);
    }
    stateFiles.clear();
    ActivationState out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadActivationState(u"C:\\K\\absent", out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), missing);
}

// Covers three outcomes: a protected file goes, an absent one is no error, and an unprotected one
// is left in place with a message.
TEST_F(ActivationStateTest, DeletionIsByHandleAndSaysWhenItCannot) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(writeActivationState(u"C:\\K\\state", twoAndTwo()));
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    deleteActivationState(u"C:\\K\\state");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The map entry has to go along with the file; a handle still open could keep the deleted name
    // pending.
    EXPECT_EQ(stateFiles.count(u"C:\\K\\state"), 0u);
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\K\\state")));

    // An absent file is fine.
    testing::internal::CaptureStderr();
    deleteActivationState(u"C:\\K\\state");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // An unprotected one stays.
    putState(utf16le(kWritten), kUnprotected);
    testing::internal::CaptureStderr();
    deleteActivationState(u"C:\\K\\state");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: safe open for delete(activation state) failed (error 0x00000005)\n");
    // Access was refused at the open, before anything was marked for deletion.
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\K\\state")));
}

// Windows has a 32-bit unsigned long while other platforms may have 64 bits, so the platform
// version must wrap and clamp at 32 bits everywhere.
TEST(WindowsWideConversion, ReadsAsWindowsThirtyTwoBitUnsignedLong) {
    struct Row {
        std::u16string text;
        std::uint32_t value;
        // How many characters lie before the end pointer, leading blanks and sign included; 0 when
        // no digit was found, even after a blank or a sign.
        std::size_t consumed;
    };
    // A minus sign negates modulo 2^32: -1 gives 4294967295, and -4294967295 gives 4294967296 -
    // 4294967295 = 1. A value too large, such as 4294967296, clamps to 4294967295 but still
    // consumes all its digits.
    const Row rows[] = {
        {u"3", 3, 1},           {u" 3", 3, 2},           {u"+3", 3, 2},          {u"-1", 4294967295u, 2},
        {u"-4294967295", 1, 11}, {u"4294967295", 4294967295u, 10}, {u"4294967296", 4294967295u, 10},
        {u"", 0, 0},            {u"x", 0, 0},            {u" ", 0, 0},           {u"12ab", 12, 2},
        {u"\t\n7", 7, 3},       {u"-", 0, 0},
    };
    for (const Row& row : rows) {
        const char16_t* end = nullptr;
        EXPECT_EQ(platform::wcstoul(row.text.c_str(), &end, 10), row.value) << platform::narrow(row.text);
        EXPECT_EQ(static_cast<std::size_t>(end - row.text.c_str()), row.consumed) << platform::narrow(row.text);
    }
}

}  // namespace
}  // namespace kova::devnode::test
