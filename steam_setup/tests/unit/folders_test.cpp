// The setup's protected folders and the removal of whole trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/tests/setup_world.h"
#include "tests/support/build_paths.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
using namespace test_world;

// Checks how protected folders are created, reprotected, refused and recreated, and how whole
// trees are removed. Each test lays out files through host paths, calls the setup with the
// matching Windows paths, then compares three things: the DACL read back as SDDL text, what is
// left on disk, and the exact log messages. The log capture is opened after the layout, so it
// holds just what the calls under test report. Links get the most attention, because following one
// would protect or delete something outside the folder that was named.
class Folders : public kova::test::SimWorldTest {
protected:
    TokenScope token{"elevated"};
    std::string host(const std::string& path) const { return world.hostPath(path); }
};

// The DACL in SDDL form, or "(unreadable)".
std::string daclOf(const std::u16string& path) {
    p::PSECURITY_DESCRIPTOR read = nullptr;
    // Points into the descriptor returned through the last argument, so it is not freed by itself.
    p::ACL* dacl = nullptr;
    if (p::GetNamedSecurityInfoW(path.c_str(), p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                 nullptr, &read) != 0)
        return "(unreadable)";
    p::LPWSTR text = nullptr;
    // Preset, so a failed conversion gives the same answer as a failed read and cannot equal a
    // real DACL.
    std::string out = "(unreadable)";
    if (p::ConvertSecurityDescriptorToStringSecurityDescriptorW(read, 1, p::DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = p::narrow(text);
        p::LocalFree(text);
    }
    p::LocalFree(read);
    return out;
}

// P cuts off what the parent folder would pass down. SYSTEM and Administrators get full access,
// Users get read and execute (0x1200a9), and OICI hands each entry on to files and subfolders.
const std::string kProtectedDacl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

TEST_F(Folders, CreatedFoldersCarryTheProtection) {
    // Creation refuses a folder that is already there, so whatever the world holds at this path
    // goes first.
    fs::remove_all(host("C:\\Program Files\\KOVA"));
    fs::create_directories(host("C:\\Program Files"));
    LogCapture log(world);
    ASSERT_TRUE(createProtectedFolder(u"C:\\Program Files\\KOVA"));
    EXPECT_EQ(daclOf(u"C:\\Program Files\\KOVA"), kProtectedDacl);
    // An existing folder fails, and says why.
    EXPECT_FALSE(createProtectedFolder(u"C:\\Program Files\\KOVA"));
    // Error 183 is ERROR_ALREADY_EXISTS.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"could not create \"C:\\Program Files\\KOVA\" (error 183)"});
}

TEST_F(Folders, EnsuringReprotectsAnExistingFolderAndKeepsItsContents) {
    fs::create_directories(host("C:\\Program Files\\KOVA\\engine"));
    kova::test::writeFile(host("C:\\Program Files\\KOVA\\engine\\kova_engine.exe"), "engine");
    // Starts from the worst case, Users as owner with full access, so that the DACL compared below
    // can only come from the call.
    ASSERT_TRUE(p::setStandInFileSecurity(u"C:\\Program Files\\KOVA", "owner S-1-5-32-545\nace 0 0 0x1F01FF S-1-5-32-545\n"));
    LogCapture log(world);
    ASSERT_TRUE(ensureProtectedFolder(u"C:\\Program Files\\KOVA"));
    EXPECT_EQ(daclOf(u"C:\\Program Files\\KOVA"), kProtectedDacl);
    EXPECT_EQ(kova::test::readFile(host("C:\\Program Files\\KOVA\\engine\\kova_engine.exe")), "engine");
    EXPECT_TRUE(log.messages().empty());

    // A missing one is made.
    ASSERT_TRUE(ensureProtectedFolder(u"C:\\Program Files\\KOVA Steam Driver"));
    EXPECT_EQ(daclOf(u"C:\\Program Files\\KOVA Steam Driver"), kProtectedDacl);
}

TEST_F(Folders, LinksAreRefusedWhereverTheyStand) {
    fs::create_directories(host("C:\\Elsewhere\\inside"));
    fs::create_directories(host("C:\\Program Files"));
    fs::create_directory_symlink(host("C:\\Elsewhere"), host("C:\\Program Files\\Jump"));
    LogCapture log(world);
    // Here the link is a parent and "inside" is a real folder behind it; the next call names the
    // link itself. The message gives the path that was asked for, not the link's.
    EXPECT_FALSE(ensureProtectedFolder(u"C:\\Program Files\\Jump\\inside"));
    EXPECT_FALSE(ensureProtectedFolder(u"C:\\Program Files\\Jump"));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "refusing a reparse point on \"C:\\Program Files\\Jump\\inside\"",
                                  "refusing a reparse point on \"C:\\Program Files\\Jump\"",
                              }));
    // Asked directly, the link itself is not given the protection.
    EXPECT_FALSE(protectExistingFolder(u"C:\\Program Files\\Jump"));
    EXPECT_EQ(log.messages().back(), "could not protect existing \"C:\\Program Files\\Jump\"");
    // Protection applied through the link would have landed on its target.
    EXPECT_NE(daclOf(u"C:\\Elsewhere"), kProtectedDacl);
    // A missing folder is no matter for a message.
    EXPECT_FALSE(protectExistingFolder(u"C:\\Program Files\\Missing"));
    // Two refusals and one failed protection; the missing folder added nothing.
    EXPECT_EQ(log.messages().size(), 3u);
}

TEST_F(Folders, RecreatingStartsFromAnEmptyProtectedFolder) {
    fs::create_directories(host("C:\\Program Files\\KOVA Steam Driver\\incoming\\old"));
    // A file one level down, so that emptying the folder takes more than deleting its direct
    // entries.
    kova::test::writeFile(host("C:\\Program Files\\KOVA Steam Driver\\incoming\\old\\stale.sys"), "stale");
    ASSERT_TRUE(recreateProtectedFolder(u"C:\\Program Files\\KOVA Steam Driver\\incoming"));
    EXPECT_TRUE(fs::is_empty(host("C:\\Program Files\\KOVA Steam Driver\\incoming")));
    EXPECT_EQ(daclOf(u"C:\\Program Files\\KOVA Steam Driver\\incoming"), kProtectedDacl);
}

struct RemovalCase {
    const char* what;
    std::u16string path;
};

TEST_F(Folders, RemovingTreesLeavesNothingAndNeverFollowsALink) {
    fs::create_directories(host("C:\\Target\\keep"));
    kova::test::writeFile(host("C:\\Target\\keep\\file.txt"), "keep");
    fs::create_directories(host("C:\\Tree\\a\\b"));
    kova::test::writeFile(host("C:\\Tree\\a\\b\\deep.txt"), "x");
    kova::test::writeFile(host("C:\\Tree\\readonly.txt"), "r");
    // Windows refuses to delete a read-only file, so the removal has to deal with the attribute
    // first.
    ASSERT_TRUE(p::SetFileAttributesW(u"C:\\Tree\\readonly.txt", p::FILE_ATTRIBUTE_READONLY));
    // One link inside the tree and one on its own, both to the same target, whose file is read
    // back at the end to show that neither was followed.
    fs::create_directory_symlink(host("C:\\Target"), host("C:\\Tree\\junction"));
    fs::create_directory_symlink(host("C:\\Target"), host("C:\\Alone"));
    kova::test::writeFile(host("C:\\single.txt"), "s");
    const std::vector<RemovalCase> cases = {
        {"a missing path", u"C:\\Missing"},
        {"a path below a missing folder", u"C:\\Missing\\deeper\\x"},
        {"a junction alone", u"C:\\Alone"},
        {"one file", u"C:\\single.txt"},
        {"a tree with a read-only file and a junction", u"C:\\Tree"},
    };
    LogCapture log(world);
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A path that is already missing counts as removed.
        EXPECT_TRUE(removeTree(c.path));
        EXPECT_EQ(p::GetFileAttributesW(c.path.c_str()), p::INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(kova::test::readFile(host("C:\\Target\\keep\\file.txt")), "keep");
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Folders, AFileHeldByAnotherProcessKeepsItsFolderOnly) {
    fs::create_directories(host("C:\\Tree\\held"));
    fs::create_directories(host("C:\\Tree\\other"));
    kova::test::writeFile(host("C:\\Tree\\held\\busy.log"), "busy");
    kova::test::writeFile(host("C:\\Tree\\held\\free.txt"), "free");
    kova::test::writeFile(host("C:\\Tree\\other\\x.txt"), "x");
    kova::test::writeFile(host("C:\\Tree\\top.txt"), "t");
    kova::test::ChildOptions keepOpen;
    keepOpen.closeStdin = false;
    kova::test::Child holder(world, kova::test::simTool("hold_file"), {"C:\\Tree\\held\\busy.log", "r", "rw", "-1"},
                             keepOpen);
    // The file must be open before the removal starts, or nothing would hold it.
    ASSERT_TRUE(holder.waitForOutput("held", 20000));
    LogCapture log(world);
    EXPECT_FALSE(removeTree(u"C:\\Tree"));
    // Error 145 is ERROR_DIR_NOT_EMPTY. The inner folder is reported before its parent, and the
    // held file gets no line of its own.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "could not remove \"C:\\Tree\\held\" (error 145)",
                                  "could not remove \"C:\\Tree\" (error 145)",
                              }));
    EXPECT_TRUE(fs::exists(host("C:\\Tree\\held\\busy.log")));
    // The removal carries on past the held file: its neighbour, the other folder and the top file
    // are all gone.
    EXPECT_FALSE(fs::exists(host("C:\\Tree\\held\\free.txt")));
    EXPECT_FALSE(fs::exists(host("C:\\Tree\\other")));
    EXPECT_FALSE(fs::exists(host("C:\\Tree\\top.txt")));
    // The holder runs until its stdin closes; waiting for it leaves no process behind in the
    // world.
    holder.closeStdin();
    holder.wait();
}

}  // namespace
}  // namespace kova::steam_setup
