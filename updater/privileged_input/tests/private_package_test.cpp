// The private package snapshot: what it copies, what it refuses, and how it is dismantled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/privileged_input/tests/chain_world.h"

namespace kova::privileged_input {
namespace {

namespace fs = std::filesystem;
using namespace test_world;

// Copies a package folder into a fresh folder under C:\Temp and checks the copies, the limits and
// the clean-up. Tests build C:\Pkg, call take() and look at C:\Temp through the host: a live
// snapshot shows as one folder, a refused one leaves nothing. The package and the primary file
// handed out share ownership, and releasing the last share dismantles the copies. A hook lets
// tests act just before that removal. The descriptor here makes Administrators the owner and has a
// protected DACL with inheritable full access for SYSTEM and Administrators.
constexpr const char16_t* kSddl = u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class PrivatePackageTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        test::SimWorldTest::SetUp();
        makeFolder(world, "C:\\Temp");
    }
    // The hook is global and would otherwise fire in later tests. Packages local to a test body
    // are destroyed before this runs, so the hook is still in force for their removal.
    void TearDown() override { setDismantlePauseHook(nullptr); }

    // The final true asks for the protection check on what was created; the last part of the
    // descriptor test passes false to show the difference.
    PrivatePackage take(const std::u16string& inf = u"C:\\Pkg\\kova_audio.inf") {
        return PrivatePackage::create(inf, u"C:\\Temp", kSddl, true);
    }
    std::vector<std::string> snapshotFolders() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(world.hostPath("C:\\Temp"))) names.push_back(e.path().filename());
        return names;
    }
    // An INF, a file larger than 3 MiB that does not end on a MiB boundary, and a file two folders
    // down, so that one snapshot covers large copies as well as nested ones.
    void basicPackage() {
        makeFile(world, "C:\\Pkg\\kova_audio.inf", "[Version]\n");
        makeFile(world, "C:\\Pkg\\kova_audio.sys", std::string(3 * 1048576 + 5, 's'));
        makeFile(world, "C:\\Pkg\\sub\\deeper\\notes.txt", "notes");
    }
};

TEST_F(PrivatePackageTest, CopiesTheWholeFolderProtectedAndHeld) {
    basicPackage();
    PrivatePackage package = take();
    ASSERT_FALSE(package.empty());
    const std::vector<std::string> folders = snapshotFolders();
    ASSERT_EQ(folders.size(), 1u);
    // The name is the 11-unit prefix followed by 32 lower-case hex digits, 43 units in all.
    EXPECT_EQ(folders[0].size(), 11u + 32u);
    EXPECT_EQ(folders[0].rfind("KOVA-input-", 0), 0u);
    EXPECT_EQ(folders[0].find_first_not_of("0123456789abcdef", 11), std::string::npos);

    std::vector<std::u16string> names;
    for (const PackageFile& f : package.data()->files) {
        names.push_back(f.relativeName);
        EXPECT_EQ(f.file.state()->writable, 0);
        EXPECT_TRUE(isAdminOwnedProtected(f.file.handle()));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"kova_audio.inf", u"kova_audio.sys", u"sub\\deeper\\notes.txt"}));
    for (const Directory& d : package.data()->directories) EXPECT_TRUE(isAdminOwnedProtected(d.handle()));
    // Owned by the Administrators, as the descriptor names them.
    p::PSID administrators = nullptr;
    ASSERT_TRUE(p::ConvertStringSidToSidW(u"S-1-5-32-544", &administrators));
    // The first folder and the first file stand for both kinds of object that the snapshot
    // creates.
    for (HANDLE handle : {package.data()->directories.front().handle(), package.data()->files.front().file.handle()}) {
        p::PSID owner = nullptr;
        p::PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(p::GetSecurityInfo(handle, p::SE_FILE_OBJECT, p::OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &sd),
                  0u);
        EXPECT_TRUE(p::EqualSid(owner, administrators));
        // The owner pointer refers into this descriptor, so it may only be freed after the
        // comparison.
        p::LocalFree(sd);
    }
    p::LocalFree(administrators);
    const std::string root = "C:\\Temp\\" + folders[0];
    EXPECT_EQ(test::readFile(world.hostPath(root + "\\kova_audio.sys")), std::string(3 * 1048576 + 5, 's'));
    EXPECT_EQ(test::readFile(world.hostPath(root + "\\sub\\deeper\\notes.txt")), "notes");

    const File inf = package.primaryFile();
    ASSERT_FALSE(inf.empty());
    EXPECT_EQ(inf.path().substr(0, 10), u"\\\\?\\Volume");
    EXPECT_EQ(leafName(inf.path()), u"kova_audio.inf");

    // Nobody writes, renames or deletes a copy while the snapshot lives.
    const std::u16string copyPath = wide(root + "\\kova_audio.sys");
    HANDLE writer = p::CreateFileW(copyPath.c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE,
                                   nullptr, p::OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, p::INVALID_HANDLE_VALUE);
    EXPECT_EQ(p::GetLastError(), p::ERROR_SHARING_VIOLATION);
    // Opening for write, deleting and moving must all fail with a sharing violation, which means
    // that the snapshot's open handles stop them and not the descriptor.
    EXPECT_FALSE(p::DeleteFileW(copyPath.c_str()));
    EXPECT_EQ(p::GetLastError(), p::ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(p::MoveFileExW(copyPath.c_str(), wide(root + "\\moved").c_str(), 0));
    EXPECT_EQ(p::GetLastError(), p::ERROR_SHARING_VIOLATION);

    // The INF's share keeps the snapshot after the package itself is gone.
    package = PrivatePackage();
    // The package object is empty by now, yet the folder remains because the INF taken from it
    // still owns a share.
    EXPECT_EQ(snapshotFolders().size(), 1u);
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(readBounded(inf, bytes));
    // Closing a copy gives up only that copy's share.
    File last = inf;
    last.close();
    EXPECT_EQ(snapshotFolders().size(), 1u);  // `inf` itself still holds it
}

TEST_F(PrivatePackageTest, ReleasingTheLastShareRemovesEverything) {
    basicPackage();
    {
        PrivatePackage package = take();
        ASSERT_FALSE(package.empty());
        // Declared inside the scope so that it is the last owner: the package is emptied first,
        // and leaving the scope then releases the final share.
        File inf = package.primaryFile();
        package = PrivatePackage();
        ASSERT_EQ(snapshotFolders().size(), 1u);
    }
    EXPECT_TRUE(snapshotFolders().empty());
    // The source is untouched.
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Pkg\\sub\\deeper\\notes.txt")), "notes");
}

TEST_F(PrivatePackageTest, ASecondSnapshotReleasesTheFirst) {
    basicPackage();
    PrivatePackage package = take();
    ASSERT_FALSE(package.empty());
    const std::string first = snapshotFolders().at(0);
    package = take();
    ASSERT_FALSE(package.empty());
    // The right-hand side is built before the assignment releases the old snapshot, so two folders
    // exist for a moment. Afterwards only the new one may be left.
    const std::vector<std::string> now = snapshotFolders();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], first);
}

TEST_F(PrivatePackageTest, ThePrimaryLookupIgnoresLetterCase) {
    makeFile(world, "C:\\Pkg\\KOVA_AUDIO.INF", "[Version]\n");
    // Asked for in lower case while the source holds the name in capitals; the copy keeps the
    // spelling of the source.
    const PrivatePackage package = take(u"C:\\Pkg\\kova_audio.inf");
    ASSERT_FALSE(package.empty());
    EXPECT_EQ(leafName(package.primaryFile().path()), u"KOVA_AUDIO.INF");
}

// A change that breaks one rule, applied to an otherwise valid package folder, and the error it
// should give.
struct SnapshotRefusal {
    const char* what;
    std::function<void(const test::SimWorld&)> build;
    p::DWORD error;  // 0: not asserted
};

TEST_F(PrivatePackageTest, EveryBrokenRuleRefusesTheWholeSnapshot) {
    // Builds a path with the given number of levels below the package folder; two levels give
    // C:\Pkg\d0\d1.
    auto nested = [](int levels) {
        std::string path = "C:\\Pkg";
        for (int i = 0; i < levels; ++i) path += "\\d" + std::to_string(i);
        return path;
    };
    const std::vector<SnapshotRefusal> rows = {
        {"an INF above 4 MiB", [](auto& w) { makeFile(w, "C:\\Pkg\\kova_audio.inf", std::string(0x400001, 'x')); },
         1006},
        {"a link deep in the tree",
         [](auto& w) {
             makeFolder(w, "C:\\Elsewhere");
             makeFolder(w, "C:\\Pkg\\a");
             // The target exists, so the link itself causes the refusal. A link met while copying
             // the tree gives 1006, unlike the 4393 of a folder link opened by path.
             fs::create_directory_symlink(w.hostPath("C:\\Elsewhere"), w.hostPath("C:\\Pkg\\a\\link"));
         },
         1006},
        {"a file with a second hard link",
         [](auto& w) {
             makeFile(w, "C:\\Pkg\\a\\two.bin", "2");
             // The second name lies outside the package folder, so it cannot be found by looking
             // at the tree alone.
             fs::create_hard_link(w.hostPath("C:\\Pkg\\a\\two.bin"), w.hostPath("C:\\Other-two.bin"));
         },
         1006},
        {"a child named as a device", [](auto& w) { makeFile(w, "C:\\Pkg\\CON", "x"); }, 123},
        {"17 levels of folders", [&](auto& w) { makeFolder(w, nested(17)); }, 1006},
        {"an input that is not there", [](auto& w) { fs::remove(w.hostPath("C:\\Pkg\\kova_audio.inf")); }, 2},
    };
    for (const SnapshotRefusal& row : rows) {
        SCOPED_TRACE(row.what);
        // All rows share one world, so the package folder is rebuilt each time; a link or device
        // name left from an earlier row would refuse the next one too.
        fs::remove_all(world.hostPath("C:\\Pkg"));
        makeFile(world, "C:\\Pkg\\kova_audio.inf", "[Version]\n");
        row.build(world);
        p::SetLastError(0);
        const PrivatePackage package = take();
        // Saved at once, before the checks and the host calls below can change it.
        const p::DWORD error = p::GetLastError();
        EXPECT_TRUE(package.empty());
        if (row.error != 0) { EXPECT_EQ(error, row.error); }
        // Whatever had been copied before the rule broke must be gone as well.
        EXPECT_TRUE(snapshotFolders().empty());
    }
}

TEST_F(PrivatePackageTest, TheSizeAndDepthLimitsThemselvesAreAccepted) {
    std::string deep = "C:\\Pkg";
    for (int i = 0; i < 16; ++i) deep += "\\d" + std::to_string(i);
    makeFile(world, deep + "\\leaf.txt", "leaf");
    makeFile(world, "C:\\Pkg\\kova_audio.inf", std::string(0x400000, 'x'));
    const PrivatePackage package = take();
    ASSERT_FALSE(package.empty());
    EXPECT_EQ(package.data()->files.size(), 2u);
    // 16 nested folders plus the snapshot's own root make 17, and the two files are the INF of
    // exactly 4 MiB and the leaf at the bottom.
    EXPECT_EQ(package.data()->directories.size(), 17u);
}

// The entry limit counts files and folders at every level: 1 INF + 1 folder + n files in it.
void entryTree(const test::SimWorld& w, int filesBelow) {
    makeFile(w, "C:\\Pkg\\kova_audio.inf", "[Version]\n");
    for (int i = 0; i < filesBelow; ++i) makeFile(w, "C:\\Pkg\\s\\f" + std::to_string(i), "");
}

TEST_F(PrivatePackageTest, TheEntryLimitAccepts4096) {
    entryTree(world, 4094);
    const PrivatePackage package = take();
    ASSERT_FALSE(package.empty());
    // 1 INF, 1 folder and 4094 files make 4096 entries; without the folder, 4095 files remain.
    EXPECT_EQ(package.data()->files.size(), 4095u);
}

TEST_F(PrivatePackageTest, TheEntryLimitRefuses4097AcrossTheTree) {
    // One more file makes 4097 entries. No single folder holds more than 4095 of them, so only a
    // count across the whole tree can refuse this.
    entryTree(world, 4095);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(p::GetLastError(), 1006u);
    EXPECT_TRUE(snapshotFolders().empty());
}

// The hook lambda captures nothing, so it gets the path through this variable, which must be set
// before the package is released.
std::string pausedCopy;

TEST_F(PrivatePackageTest, ACopyReplacedBeforeItsRemovalStaysAndSoDoesItsFolder) {
    basicPackage();
    PrivatePackage package = take();
    ASSERT_FALSE(package.empty());
    const std::string root = "C:\\Temp\\" + snapshotFolders().at(0);
    pausedCopy = world.hostPath(root + "\\sub\\deeper\\notes.txt");
    // Puts a different file under the same name just before the removal. Dismantling must not
    // delete it merely because the name matches.
    setDismantlePauseHook([] {
        fs::remove(pausedCopy);
        test::writeFile(pausedCopy, "someone else's");
    });
    package = PrivatePackage();
    EXPECT_EQ(test::readFile(pausedCopy), "someone else's");
    EXPECT_FALSE(fs::exists(world.hostPath(root + "\\kova_audio.sys")));
    // The folder still contains the foreign file and therefore stays, while the other copies are
    // removed as usual.
    EXPECT_TRUE(fs::exists(world.hostPath(root + "\\sub\\deeper")));
}

TEST_F(PrivatePackageTest, ACopyThatFailsItsProtectionCheckIsRemoved) {
    basicPackage();
    // The store ignores the descriptor given to one copy.
    fs::create_directories(world.root() + "/policy");
    test::writeFile(world.root() + "/policy/nt-create", "drop-descriptor kova_audio.sys\n");
    // The copy is made first and then fails its check, so the refusal also has to remove that copy
    // and everything created before it.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(p::GetLastError(), p::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(snapshotFolders().empty());
    // With the policy gone, the next refusal can only come from the descriptor passed in.
    fs::remove(world.root() + "/policy/nt-create");

    // A descriptor whose DACL is not protected fails the check on the folder at once.
    const PrivatePackage loose = PrivatePackage::create(u"C:\\Pkg\\kova_audio.inf", u"C:\\Temp",
                                                        u"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true);
    EXPECT_TRUE(loose.empty());
    EXPECT_EQ(p::GetLastError(), p::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(snapshotFolders().empty());
    // Unchecked, the same descriptor is taken as given.
    const PrivatePackage unchecked = PrivatePackage::create(u"C:\\Pkg\\kova_audio.inf", u"C:\\Temp",
                                                            u"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false);
    EXPECT_FALSE(unchecked.empty());
}

std::string bigSnapshot;
// Sizes of the .bin copies present when the hook runs, collected here because the hook cannot
// return anything.
std::vector<std::uintmax_t> bigCopiesSeen;

TEST_F(PrivatePackageTest, TheSizeLimitIsForTheWholeTree) {
    makeFile(world, "C:\\Pkg\\kova_audio.inf", "[Version]\n");
    // Sparse sources: each within the per-file limit, together above it.
    for (const auto& [name, mib] : {std::pair{"a.bin", 300}, std::pair{"b.bin", 250}}) {
        const std::string host = world.hostPath(std::string("C:\\Pkg\\") + name);
        { std::ofstream(host, std::ios::binary); }
        // Sets the length without writing data, so the sources have 300 and 250 MiB of logical
        // size, 550 MiB together.
        fs::resize_file(host, static_cast<std::uintmax_t>(mib) * 1048576);
    }
    bigCopiesSeen.clear();
    bigSnapshot = world.hostPath("C:\\Temp");
    setDismantlePauseHook([] {
        for (const auto& folder : fs::directory_iterator(bigSnapshot)) {
            for (const auto& copy : fs::directory_iterator(folder.path())) {
                // The INF is copied as well, so only .bin files are counted.
                if (copy.path().extension() == ".bin") bigCopiesSeen.push_back(fs::file_size(copy.path()));
            }
        }
    });
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(p::GetLastError(), 1006u);
    // The first was copied whole, the second refused before its copy was made.
    ASSERT_EQ(bigCopiesSeen.size(), 1u);
    // Either size is right, because the order in which the two sources are visited depends on the
    // host's folder order.
    EXPECT_TRUE(bigCopiesSeen[0] == 300u * 1048576 || bigCopiesSeen[0] == 250u * 1048576);
    EXPECT_TRUE(snapshotFolders().empty());
}

// Runs the probe tool in a child process and strips the trailing line ends, so its answer can be
// compared as plain text. A separate process shows that the holds on the copies work across
// processes too.
std::string otherProcess(const test::SimWorld& world, const std::vector<std::string>& args) {
    std::string out = test::runChild(world, test::simTool("fs_probe"), args).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST_F(PrivatePackageTest, AnotherProcessCannotChangeAnyCopyWhileThePackageLives) {
    basicPackage();
    const PrivatePackage package = take();
    ASSERT_FALSE(package.empty());
    const std::string root = "C:\\Temp\\" + snapshotFolders().at(0);
    for (const std::string& copy : {root + "\\kova_audio.inf", root + "\\sub\\deeper\\notes.txt"}) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(otherProcess(world, {"open", copy, "w"}), "error 32");
        EXPECT_EQ(otherProcess(world, {"open", copy, "d"}), "error 32");
        EXPECT_EQ(otherProcess(world, {"move", copy, root + "\\moved"}), "error 32");
        EXPECT_EQ(otherProcess(world, {"delete", copy}), "error 32");
        // Reading stays possible for others while writing, moving and deleting are refused.
        EXPECT_EQ(otherProcess(world, {"open", copy, "r"}), "ok");
    }
    // The folder is held open like the files. The expected error is the same as for them, not one
    // about the folder still having content.
    EXPECT_EQ(otherProcess(world, {"rmdir", root + "\\sub\\deeper"}), "error 32");
}

}  // namespace
}  // namespace kova::privileged_input
