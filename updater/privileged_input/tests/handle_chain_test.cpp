// Opening folders and files by handle chains in a stand-in world: what opens, what is
// refused with which error, and that a failed open leaves no handle behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/processes/system_modules.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/privileged_input/tests/chain_world.h"

namespace kova::privileged_input {
namespace {

namespace fs = std::filesystem;
using namespace test_world;

// Walks absolute and relative paths in a simulated drive tree and checks the path, state and last
// error each open leaves, along with the number of handles still open. The fixture lays down one
// small install tree on C: for its tests, while the failure table builds a fresh world for each
// row, because rows add links, drives and hidden exports. Leak checks compare handleCount() before
// and after an open, so a folder that a test keeps has to be opened before the baseline is taken.
// The module knobs live outside the world and must be reset separately.
class HandleChain : public test::SimWorldTest {
protected:
    void SetUp() override {
        makeFolder(world, "C:\\Program Files\\KOVA\\engine");
        // Six bytes of content, which is the exact count the read-stream test expects back from
        // fread.
        makeFile(world, "C:\\Program Files\\KOVA\\engine\\kova_engine.exe", "engine");
        // Three bytes of content: the limits of 3 (opens) and 2 (refused) used further down depend
        // on this length.
        makeFile(world, "C:\\Program Files\\KOVA\\KOVA.exe", "app");
    }
    void TearDown() override { p::system_modules_host::reset(); }
    NativeApi api = loadNativeApi();
};

TEST_F(HandleChain, TheVolumeRootHasItsGuidPathAndChildrenAppend) {
    const Directory root = Directory::openAbsolute(u"C:\\", api);
    ASSERT_FALSE(root.empty());
    const std::u16string rootPath = root.path();
    // 49 units are 11 for the opening up to the brace, 36 for the GUID and 2 for the closing brace
    // and backslash. That is why the tail is taken from index 47.
    EXPECT_EQ(rootPath.size(), 49u);
    EXPECT_EQ(rootPath.substr(0, 11), u"\\\\?\\Volume{");
    EXPECT_EQ(rootPath.substr(47), u"}\\");

    const Directory lower = Directory::openAbsolute(u"c:\\", api);
    EXPECT_EQ(lower.path(), rootPath);
    const Directory engine = Directory::openAbsolute(u"C:\\Program Files\\KOVA\\engine", api);
    ASSERT_FALSE(engine.empty());
    // The root path already ends in a backslash, so the components are appended to it without
    // another separator.
    EXPECT_EQ(engine.path(), rootPath + u"Program Files\\KOVA\\engine");
    // Opening a folder that already exists must not mark it as created.
    EXPECT_EQ(engine.state()->created, 0);

    const File file = File::openAbsolute(u"C:\\Program Files\\KOVA\\KOVA.exe", 3, kReadAccess, api);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.path(), rootPath + u"Program Files\\KOVA\\KOVA.exe");
    EXPECT_EQ(file.state()->size, 3u);
    EXPECT_EQ(file.state()->identityValid, 1);
    EXPECT_EQ(file.state()->deleteAccess, 0);
    EXPECT_EQ(file.keepAlive(), nullptr);
    struct stat st {};
    // The host's inode number is an independent source for the file index, so the test does not
    // compare the library with itself.
    ASSERT_EQ(::stat(world.hostPath("C:\\Program Files\\KOVA\\KOVA.exe").c_str(), &st), 0);
    EXPECT_EQ(file.state()->fileIndex, static_cast<std::uint64_t>(st.st_ino));
    // The same path is tried before and after the file exists: first it must fail as missing, then
    // open with its name directly behind the volume root.
    const File rooted = File::openAbsolute(u"C:\\top.txt", 100, kReadAccess, api);
    EXPECT_TRUE(rooted.empty());
    EXPECT_EQ(p::GetLastError(), p::ERROR_FILE_NOT_FOUND);
    makeFile(world, "C:\\top.txt", "x");
    EXPECT_EQ(File::openAbsolute(u"C:\\top.txt", 100, kReadAccess, api).path(), rootPath + u"top.txt");
}

TEST_F(HandleChain, NamesMatchWithoutRegardToCase) {
    const Directory engine = Directory::openAbsolute(u"C:\\PROGRAM FILES\\kova\\Engine", api);
    ASSERT_FALSE(engine.empty());
    EXPECT_FALSE(Directory::openFile(engine, u"KOVA_ENGINE.EXE", 100, kReadAccess).empty());

    // The host can hold two names that differ only in case, which creates an ambiguity a
    // case-blind lookup has to settle.
    makeFolder(world, "C:\\Twins\\Dup");
    makeFolder(world, "C:\\Twins\\dup");
    EXPECT_FALSE(Directory::openAbsolute(u"C:\\Twins\\dup", api).empty());  // the exact name first
    // DUP equals neither Dup nor dup exactly but matches both without case, so the open is refused
    // instead of picking one of them.
    EXPECT_TRUE(Directory::openAbsolute(u"C:\\Twins\\DUP", api).empty());
    EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_NAME);
}

// One row of the failure table. The open callback runs against a world that already holds the base
// tree plus whatever prepare added, and the last error is read after the callback returns, so
// closing handles inside it must not change that error.
struct FailureCase {
    const char* what;
    // Null when the base tree is enough. It runs before the handle baseline is taken, so its own
    // work is not measured.
    std::function<void(const test::SimWorld&)> prepare;
    std::function<bool(const NativeApi&)> open;  // true when the open failed as it should
    p::DWORD error;
};

TEST(HandleChainFailures, LeaveNoHandleAndTheirError) {
    const std::vector<FailureCase> cases = {
        {"missing folder", nullptr, [](const NativeApi& a) { return Directory::openAbsolute(u"C:\\Nowhere", a).empty(); },
         p::ERROR_FILE_NOT_FOUND},
        {"missing folder on the way of a file", nullptr,
         [](const NativeApi& a) { return File::openAbsolute(u"C:\\Nowhere\\x.txt", 10, kReadAccess, a).empty(); },
         p::ERROR_FILE_NOT_FOUND},
        {"missing path in one native name",
         nullptr,
         [](const NativeApi& a) {
             const Directory root = Directory::openAbsolute(u"C:\\", a);
             // The missing folder and the leaf go down as one relative name, so the error is
             // ERROR_PATH_NOT_FOUND. The row above asks for the same file level by level and gets
             // ERROR_FILE_NOT_FOUND for the folder itself.
             HANDLE h = ntOpenRelative(a, root.handle(), u"Nowhere\\x.txt", kReadMask, false, p::FILE_OPEN, nullptr);
             return h == p::INVALID_HANDLE_VALUE;
         },
         p::ERROR_PATH_NOT_FOUND},
        {"a file as a folder", nullptr,
         [](const NativeApi& a) { return Directory::openAbsolute(u"C:\\Program Files\\KOVA\\KOVA.exe", a).empty(); },
         p::ERROR_DIRECTORY},
        {"a folder as a file", nullptr,
         [](const NativeApi& a) { return File::openAbsolute(u"C:\\Program Files\\KOVA\\engine", 10, 0, a).empty(); },
         p::ERROR_ACCESS_DENIED},
        {"trailing backslash", nullptr,
         [](const NativeApi& a) { return Directory::openAbsolute(u"C:\\Program Files\\", a).empty(); },
         p::ERROR_INVALID_NAME},
        {"a file path without a leaf", nullptr,
         [](const NativeApi& a) { return File::openAbsolute(u"C:\\", 10, 0, a).empty(); }, p::ERROR_INVALID_NAME},
        {"substituted drive",
         [](const test::SimWorld& w) {
             // The drive's root folder is created so that the refusal comes from the drive line
             // below and not from a missing folder, which would give ERROR_FILE_NOT_FOUND as for
             // Q: further down.
             makeFolder(w, "S:\\");
             appendDriveLine(w, "S: fixed device=\\??\\C:\\Subst");
         },
         [](const NativeApi& a) { return Directory::openAbsolute(u"S:\\", a).empty(); }, 1200},
        {"network drive",
         [](const test::SimWorld& w) {
             makeFolder(w, "N:\\");
             appendDriveLine(w, "N: remote");
         },
         [](const NativeApi& a) { return Directory::openAbsolute(u"N:\\", a).empty(); }, 1200},
        {"a drive the world does not have", nullptr,
         [](const NativeApi& a) { return Directory::openAbsolute(u"Q:\\", a).empty(); }, p::ERROR_FILE_NOT_FOUND},
        {"folder link on the way",
         [](const test::SimWorld& w) {
             // The link leads to the real engine folder, so the file behind it exists. Only the
             // link itself can cause the refusal.
             fs::create_directory_symlink("engine", w.hostPath("C:\\Program Files\\KOVA\\linked"));
         },
         [](const NativeApi& a) {
             return File::openAbsolute(u"C:\\Program Files\\KOVA\\linked\\kova_engine.exe", 100, 0, a).empty();
         },
         4393},
        {"folder link as the last level",
         [](const test::SimWorld& w) {
             fs::create_directory_symlink("engine", w.hostPath("C:\\Program Files\\KOVA\\linked"));
         },
         [](const NativeApi& a) { return Directory::openAbsolute(u"C:\\Program Files\\KOVA\\linked", a).empty(); }, 4393},
        {"file link as the leaf",
         [](const test::SimWorld& w) {
             // The target exists here too, but a link in the place of the file gives 1006, not the
             // 4393 of a folder link.
             fs::create_symlink("KOVA.exe", w.hostPath("C:\\Program Files\\KOVA\\alias.exe"));
         },
         [](const NativeApi& a) {
             return File::openAbsolute(u"C:\\Program Files\\KOVA\\alias.exe", 100, 0, a).empty();
         },
         1006},
        {"second hard link",
         [](const test::SimWorld& w) {
             // The row opens the file by its first name; the mere existence of a second name is
             // enough to refuse it.
             fs::create_hard_link(w.hostPath("C:\\Program Files\\KOVA\\KOVA.exe"), w.hostPath("C:\\Program Files\\KOVA\\twin.exe"));
         },
         [](const NativeApi& a) { return File::openAbsolute(u"C:\\Program Files\\KOVA\\KOVA.exe", 100, 0, a).empty(); },
         1006},
        {"one byte over the limit", nullptr,
         [](const NativeApi& a) { return File::openAbsolute(u"C:\\Program Files\\KOVA\\KOVA.exe", 2, 0, a).empty(); },
         1006},
        {"no QueryDosDeviceW", nullptr,
         [](NativeApi a) {
             // The table is taken by value, so clearing the entry affects this row's copy alone.
             // The open itself has to notice the null entry.
             a.QueryDosDeviceW = nullptr;
             return Directory::openAbsolute(u"C:\\", a).empty();
         },
         127},
        {"hidden NtCreateFile",
         [](const test::SimWorld&) {
             p::system_modules_host::Knobs knobs;
             knobs.ntCreateFileMissing = true;
             p::system_modules_host::setKnobs(knobs);
         },
         [](const NativeApi&) { return Directory::openAbsolute(u"C:\\Program Files", loadNativeApi()).empty(); }, 127},
        {"hidden RtlNtStatusToDosError",
         [](const test::SimWorld&) {
             p::system_modules_host::Knobs knobs;
             // The file exists and its 3 bytes are below the limit of 10, so the missing export is
             // the only reason for this open to fail.
             knobs.rtlNtStatusToDosErrorMissing = true;
             p::system_modules_host::setKnobs(knobs);
         },
         [](const NativeApi&) {
             return File::openAbsolute(u"C:\\Program Files\\KOVA\\KOVA.exe", 10, 0, loadNativeApi()).empty();
         },
         127},
        {"an export hidden by the world's policy",
         [](const test::SimWorld& w) {
             fs::create_directories(w.root() + "/policy");
             // Here the exports are hidden by a file in the world instead of by knobs; both names
             // stand on one line, separated by a space.
             test::writeFile(w.root() + "/policy/ntdll-hidden", "RtlGetVersion NtCreateFile\n");
         },
         [](const NativeApi&) { return Directory::openAbsolute(u"C:\\Program Files", loadNativeApi()).empty(); }, 127},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A world per row keeps the rows independent. Two rows create the same link name and would
        // collide, and the extra hard link would make later opens of KOVA.exe fail for the wrong
        // reason.
        test::SimWorld own;
        makeFolder(own, "C:\\Program Files\\KOVA\\engine");
        makeFile(own, "C:\\Program Files\\KOVA\\engine\\kova_engine.exe", "engine");
        makeFile(own, "C:\\Program Files\\KOVA\\KOVA.exe", "app");
        if (c.prepare) c.prepare(own);
        const p::DWORD before = handleCount();
        // Cleared so that an error left over from building the world cannot pass for the one the
        // open should set.
        p::SetLastError(0);
        EXPECT_TRUE(c.open(loadNativeApi()));
        // Read straight after the open, before handleCount() gets a chance to change the last
        // error.
        EXPECT_EQ(p::GetLastError(), c.error);
        EXPECT_EQ(handleCount(), before);
        // The knobs outlive the world of this row, so a hidden export would carry over into the
        // next one. The checks above are EXPECTs, so a failed one still reaches this line.
        p::system_modules_host::reset();
    }
}

TEST_F(HandleChain, AFileExactlyAtTheLimitOpens) {
    // The limit is inclusive: 3 bytes pass a limit of 3, just as 0 bytes pass a limit of 0 below.
    EXPECT_FALSE(File::openAbsolute(u"C:\\Program Files\\KOVA\\KOVA.exe", 3, kReadAccess, api).empty());
    makeFile(world, "C:\\empty.txt", "");
    EXPECT_FALSE(File::openAbsolute(u"C:\\empty.txt", 0, kReadAccess, api).empty());
}

TEST_F(HandleChain, ADeepFailureLeavesTheFailingStepsError) {
    makeFolder(world, "C:\\a\\b\\c\\d");
    // Opened before the baseline, so the handles that this folder keeps are not taken for leaks.
    const Directory a = Directory::openAbsolute(u"C:\\a", api);
    ASSERT_FALSE(a.empty());
    const p::DWORD before = handleCount();
    // By the time the third level fails, b and c have been opened. Their handles must be closed
    // again without replacing the error of the failing step.
    EXPECT_TRUE(Directory::openSubdirectory(a, u"b\\c\\missing\\e").empty());
    EXPECT_EQ(p::GetLastError(), p::ERROR_FILE_NOT_FOUND);
    // The link points to d, which exists, while x does not exist in it. The expected 4393 shows
    // that the walk stops at the link and never looks for x.
    fs::create_directory_symlink("d", world.hostPath("C:\\a\\b\\c\\jump"));
    EXPECT_TRUE(Directory::openSubdirectory(a, u"b\\c\\jump\\x").empty());
    EXPECT_EQ(p::GetLastError(), 4393u);
    // Here b exists and con is a device name, so the refusal is about the name and not about a
    // missing folder.
    EXPECT_TRUE(Directory::openSubdirectory(a, u"b\\con\\x").empty());
    EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_NAME);
    EXPECT_EQ(handleCount(), before);

    // An empty Directory fails without touching the error of the open that produced it.
    p::SetLastError(4393);
    EXPECT_TRUE(Directory::openSubdirectory(Directory(), u"b").empty());
    EXPECT_TRUE(Directory::openFile(Directory(), u"b", 1, 0).empty());
    std::vector<Directory::Entry> entries;
    EXPECT_FALSE(Directory().listEntries(entries, 10));
    EXPECT_EQ(p::GetLastError(), 4393u);
    EXPECT_EQ(Directory().path(), u"");
}

TEST_F(HandleChain, ParentsStayOpenUntilTheLastOwnerGoes) {
    const p::DWORD before = handleCount();
    File file = File::openAbsolute(u"C:\\Program Files\\KOVA\\engine\\kova_engine.exe", 100, kReadAccess, api);
    ASSERT_FALSE(file.empty());
    // Root, Program Files, KOVA, engine and the file.
    EXPECT_EQ(handleCount(), before + 5);
    // A copy shares the five handles instead of duplicating them, so the count stays the same.
    // Closing one owner empties only that object, and the last owner's close releases the whole
    // chain.
    File copy = file;
    file.close();
    EXPECT_TRUE(file.empty());
    EXPECT_EQ(handleCount(), before + 5);
    copy.close();
    EXPECT_EQ(handleCount(), before);
}

TEST_F(HandleChain, ReadStreamsStartAtZeroOverADuplicate) {
    const File file = File::openAbsolute(u"C:\\Program Files\\KOVA\\engine\\kova_engine.exe", 100, kReadAccess, api);
    ASSERT_FALSE(file.empty());
    // The second round shows that reading the first stream to its end did not move the starting
    // point of the next one.
    for (int round = 0; round < 2; ++round) {
        std::FILE* stream = file.openReadStream();
        ASSERT_NE(stream, nullptr);
        char text[16] = {};
        // The buffer is larger than the content, so fread stops at the end of the file after 6
        // bytes, and the zeroed rest terminates the string for the comparison.
        EXPECT_EQ(std::fread(text, 1, sizeof text, stream), 6u);
        EXPECT_STREQ(text, "engine");
        // This closes only the stream's own handle; the file must stay usable for the next round
        // and for readBounded below.
        std::fclose(stream);
    }
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(readBounded(file, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "engine");
    EXPECT_EQ(File().openReadStream(), nullptr);
}

}  // namespace
}  // namespace kova::privileged_input
