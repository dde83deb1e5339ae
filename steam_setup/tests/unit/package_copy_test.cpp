// Protected copies of opened files, and the depot's five-file driver package into staging.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/tests/setup_world.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
namespace pi = kova::privileged_input;
using namespace test_world;

// Runs copyDriverPackage and copyFileProtected against a simulated machine. The fixture makes a
// staging folder on C:, a test fills a depot folder on D: and opens it as a directory handle, and
// the copy runs from that handle into staging. Staging has to exist before a copy starts, which is
// why SetUp makes it. Results are judged by the return value, the sorted names left in staging
// and, where wording matters, the captured log lines. The size limits are checked by a plain test
// that needs no simulated world.
constexpr const char* kDriver = "D:\\Games\\KOVA\\driver";
constexpr const char* kStaging = "C:\\Program Files\\KOVA Steam Driver\\incoming";

class PackageCopy : public kova::test::SimWorldTest {
protected:
    // As a member it is built before SetUp runs and lives until the fixture is destroyed, so both
    // the folder creation and the test body run under it.
    TokenScope token{"elevated"};
    void SetUp() override {
        fs::create_directories(world.hostPath("C:\\Program Files\\KOVA Steam Driver"));
        // A fatal failure here keeps the test body from running, so no copy is judged against a
        // staging folder that was never made.
        ASSERT_TRUE(createProtectedFolder(p::widen(kStaging)));
    }
    // The content repeats the name exactly as passed, letter case included, so a copied file can
    // be traced back to the depot entry it came from.
    void writeDepot(const std::vector<std::string>& names) {
        fs::create_directories(world.hostPath(kDriver));
        for (const std::string& name : names) kova::test::writeFile(world.hostPath(std::string(kDriver) + "\\" + name), "content of " + name);
    }
    pi::Directory driver() { return pi::Directory::openAbsolute(p::widen(kDriver), pi::loadNativeApi()); }
    // Directory iteration has no promised order, so the names are sorted; whatever is compared
    // with the result must be in sorted order too.
    std::vector<std::string> staged() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(world.hostPath(kStaging))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The order matters twice: it is the order in which the copies are expected to appear, and the
// cases below erase entries by position (1 is the .sys, 2 the .cat, the last one the .exe).
const std::vector<std::string> kFive = {"kova_audio.inf", "kova_audio.sys", "kova_audio.cat", "kova_driver_release.json",
                                        "kova_devnode.exe"};

// The limits are 4, 64, 16, 1 and 32 MiB in bytes. The upper-case .SYS shows that the lookup
// ignores letter case, and a name outside the package gets 0, which copyFileProtected refuses as a
// limit.
TEST(PackageLimits, EachNameHasItsLimit) {
    EXPECT_EQ(packageFileSizeLimit(u"kova_audio.inf"), 4194304u);
    EXPECT_EQ(packageFileSizeLimit(u"KOVA_AUDIO.SYS"), 67108864u);
    EXPECT_EQ(packageFileSizeLimit(u"kova_audio.cat"), 16777216u);
    EXPECT_EQ(packageFileSizeLimit(u"kova_driver_release.json"), 1048576u);
    EXPECT_EQ(packageFileSizeLimit(u"kova_devnode.exe"), 33554432u);
    EXPECT_EQ(packageFileSizeLimit(u"kova_audio.dll"), 0u);
}

TEST_F(PackageCopy, TheFivePackageFilesInAnyCaseAreCopiedProtected) {
    writeDepot({"KOVA_AUDIO.INF", "kova_audio.sys", "Kova_Audio.Cat", "kova_driver_release.json", "kova_devnode.EXE"});
    LogCapture log(world);
    // One new file after each copy, in the table's order.
    std::vector<std::string> order;
    // The callback compares staging with the names already seen. Exactly one new name per call
    // proves that it runs after each single copy and not once at the end. The ASSERT inside leaves
    // just the lambda, so a failure there does not stop the copy.
    ASSERT_TRUE(copyDriverPackage(driver(), p::widen(kStaging), [&] {
        std::vector<std::string> added;
        for (const std::string& name : staged())
            if (std::find(order.begin(), order.end(), name) == order.end()) added.push_back(name);
        ASSERT_EQ(added.size(), 1u);
        order.push_back(added[0]);
    }));
    // The depot used mixed case, yet staging must show the lower-case names: the copy is named
    // from the package table, not from the depot's spelling.
    EXPECT_EQ(order, kFive);
    std::vector<std::string> expected = kFive;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(staged(), expected);
    // The upper-case name in the content proves that the lower-case copy was filled from the
    // depot's KOVA_AUDIO.INF.
    EXPECT_EQ(kova::test::readFile(world.hostPath(std::string(kStaging) + "\\kova_audio.inf")),
              "content of KOVA_AUDIO.INF");
    for (const std::string& name : kFive) {
        SCOPED_TRACE(name);
        const std::u16string path = p::widen(std::string(kStaging) + "\\" + name);
        p::PSECURITY_DESCRIPTOR read = nullptr;
        p::ACL* dacl = nullptr;
        // The returned dacl pointer points into the descriptor, so freeing the descriptor covers
        // both; the text made from it is a separate allocation with its own LocalFree.
        ASSERT_EQ(p::GetNamedSecurityInfoW(path.c_str(), p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &dacl, nullptr, &read),
                  0u);
        p::LPWSTR text = nullptr;
        ASSERT_TRUE(p::ConvertSecurityDescriptorToStringSecurityDescriptorW(read, 1, p::DACL_SECURITY_INFORMATION, &text,
                                                                             nullptr));
        // P blocks inheritance from the parent folder. SYSTEM and Administrators get full access,
        // while Users get read and execute, so an ordinary user cannot alter a staged file.
        EXPECT_EQ(p::narrow(text), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
        p::LocalFree(text);
        p::LocalFree(read);
    }
    EXPECT_TRUE(log.messages().empty());
}

// The label doubles as the switch that selects the depot's contents, so changing its wording means
// changing the comparisons in the loop as well. The lines leave out the closing message, which the
// loop appends to every case.
struct ExtraCase {
    const char* what;
    std::vector<std::string> lines;
};

TEST_F(PackageCopy, AnythingBesideTheFiveIsNamedAndNothingIsCopied) {
    const std::vector<ExtraCase> cases = {
        {"a sixth file", {"driver directory has unexpected entry \"readme.txt\""}},
        {"a subfolder", {"driver directory has unexpected entry \"sub\""}},
        {"a link", {"driver directory has unexpected entry \"link.txt\""}},
        {"a package name that is a folder", {"driver directory has unexpected entry \"kova_audio.sys\""}},
        {"a package name that is a link", {"driver directory has unexpected entry \"kova_audio.cat\""}},
        {"a package file missing", {}},
    };
    for (const ExtraCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's extra files, folders and links. Staging is not reset, because
        // every case must leave it empty.
        fs::remove_all(world.hostPath("D:\\Games"));
        std::vector<std::string> names = kFive;
        const std::string what = c.what;
        // The real file has to be left out first, so that a folder or link can take its name and
        // the entry count stays at five.
        if (what == "a package name that is a folder") names.erase(names.begin() + 1);
        if (what == "a package name that is a link") names.erase(names.begin() + 2);
        if (what == "a package file missing") names.pop_back();
        writeDepot(names);
        const std::string folder = world.hostPath(kDriver);
        if (what == "a sixth file") kova::test::writeFile(folder + "/readme.txt", "x");
        if (what == "a subfolder") fs::create_directory(folder + "/sub");
        if (what == "a link") fs::create_symlink(folder + "/kova_audio.inf", folder + "/link.txt");
        if (what == "a package name that is a folder") fs::create_directory(folder + "/kova_audio.sys");
        // Name and count are both right here and the link's target is a real package file, so
        // being a link is the one reason left to refuse it.
        if (what == "a package name that is a link") fs::create_symlink(folder + "/kova_audio.inf", folder + "/kova_audio.cat");
        LogCapture log(world);
        EXPECT_FALSE(copyDriverPackage(driver(), p::widen(kStaging)));
        std::vector<std::string> lines = c.lines;
        // This line ends every refusal. With a file missing there is no odd entry to name, so it
        // stands alone.
        lines.push_back("driver directory is not exactly the five-file package");
        EXPECT_EQ(log.messages(), lines);
        EXPECT_TRUE(staged().empty());
    }
}

// Five package files plus two make seven entries. One extra entry is still listed and named, as
// the sixth-file case shows, but with two the listing itself fails, before any entry can be
// reported.
TEST_F(PackageCopy, SevenEntriesFailTheListingWithoutALine) {
    writeDepot(kFive);
    kova::test::writeFile(world.hostPath(std::string(kDriver) + "\\a"), "");
    kova::test::writeFile(world.hostPath(std::string(kDriver) + "\\b"), "");
    LogCapture log(world);
    EXPECT_FALSE(copyDriverPackage(driver(), p::widen(kStaging)));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(staged().empty());
}

TEST_F(PackageCopy, TheCopyStopsAtTheFirstFileItCannotTake) {
    writeDepot(kFive);
    // The catalogue over its limit: the two before it stay, nothing after it is made.
    const std::string cat = world.hostPath(std::string(kDriver) + "\\kova_audio.cat");
    // One byte over the 16777216 allowed for the catalogue, so this also pins the limit's edge.
    fs::resize_file(cat, 16777217);
    EXPECT_FALSE(copyDriverPackage(driver(), p::widen(kStaging)));
    EXPECT_EQ(staged(), (std::vector<std::string>{"kova_audio.inf", "kova_audio.sys"}));

    // A second hard link on the release description.
    fs::resize_file(cat, 10);
    ASSERT_TRUE(removeTree(p::widen(kStaging)));
    ASSERT_TRUE(createProtectedFolder(p::widen(kStaging)));
    const std::string json = world.hostPath(std::string(kDriver) + "\\kova_driver_release.json");
    // The second name lies outside the driver folder, so the depot still lists exactly five
    // entries and the refusal comes from the file's link count. The description is fourth in
    // order, hence three files in staging.
    ASSERT_EQ(::link(json.c_str(), world.hostPath("D:\\Games\\second.json").c_str()), 0);
    EXPECT_FALSE(copyDriverPackage(driver(), p::widen(kStaging)));
    EXPECT_EQ(staged(), (std::vector<std::string>{"kova_audio.cat", "kova_audio.inf", "kova_audio.sys"}));
}

TEST_F(PackageCopy, AnExistingNameInStagingIsNeverOverwritten) {
    writeDepot(kFive);
    kova::test::writeFile(world.hostPath(std::string(kStaging) + "\\kova_audio.sys"), "already here");
    EXPECT_FALSE(copyDriverPackage(driver(), p::widen(kStaging)));
    // The old content also shows that cleaning up after a failed copy does not delete a file which
    // that copy did not create.
    EXPECT_EQ(kova::test::readFile(world.hostPath(std::string(kStaging) + "\\kova_audio.sys")), "already here");
}

TEST_F(PackageCopy, AFailedWriteLeavesNoFileOfThatName) {
    writeDepot(kFive);
    const pi::Directory depot = driver();
    const pi::File source = pi::Directory::openFile(depot, u"kova_audio.inf", 4194304, pi::kReadAccess);
    ASSERT_FALSE(source.empty());
    const pi::Directory staging = pi::Directory::openAbsolute(p::widen(kStaging), pi::loadNativeApi());
    // Armed after both handles are open, so that the fault strikes the write inside the copy.
    p::failNextFileCall(p::FileCallFault::Write, p::ERROR_DISK_FULL);
    EXPECT_FALSE(copyFileProtected(source, staging, u"kova_audio.inf", 4194304));
    // The write's error code must survive the removal of the partial file, or the caller would see
    // the wrong cause.
    EXPECT_EQ(p::GetLastError(), p::ERROR_DISK_FULL);
    EXPECT_TRUE(staged().empty());

    // Refusals before anything is made.
    EXPECT_FALSE(copyFileProtected(source, staging, u"kova_audio.inf", 0));
    // The source holds 25 bytes, so a limit of 3 is too small. The two calls after it pass 100,
    // which is enough, so their empty handles are what gets refused.
    EXPECT_FALSE(copyFileProtected(source, staging, u"kova_audio.inf", 3));
    EXPECT_FALSE(copyFileProtected(pi::File(), staging, u"kova_audio.inf", 100));
    EXPECT_FALSE(copyFileProtected(source, pi::Directory(), u"kova_audio.inf", 100));
    EXPECT_TRUE(staged().empty());
}

TEST_F(PackageCopy, ASourceCannotChangeWhileItIsHeld) {
    writeDepot(kFive);
    const pi::Directory depot = driver();
    const pi::File source = pi::Directory::openFile(depot, u"kova_audio.sys", 67108864, pi::kReadAccess);
    ASSERT_FALSE(source.empty());
    const std::u16string path = p::widen(std::string(kDriver) + "\\kova_audio.sys");
    // The writer offers every kind of sharing, so the violation can come only from the share mode
    // of the source handle, which has to stay open across this call.
    const p::HANDLE writer = p::CreateFileW(path.c_str(), p::GENERIC_WRITE,
                                            p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                            p::OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, p::INVALID_HANDLE_VALUE);
    EXPECT_EQ(p::GetLastError(), p::ERROR_SHARING_VIOLATION);
}

}  // namespace
}  // namespace kova::steam_setup
