// Listing, deleting and creating folder trees in a stand-in world.
#include "updater/recovery/file_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

class FileTree : public test::SimWorldTest {
protected:
    std::string host(const std::string& windows) const { return world.hostPath(windows); }
};

TEST_F(FileTree, ListingIsTrueOnlyForNamesOrNoMatch) {
    test::InstallTree tree(world, 3);
    const std::string empty = tree.addDrive('E', "fixed");
    fs::create_directories(host("C:\\Empty"));
    struct Case {
        const char* folder;
        bool ok;
        std::vector<std::string> names;  // sorted
    };
    const Case cases[] = {
        {"C:\\Program Files\\KOVA\\driver", true,
         {"kova.cat", "kova.inf", "kova.sys", "kova_devnode.exe", "kova_driver_release.json"}},
        {"C:\\Empty", true, {}},
        {"E:", true, {}},  // a drive root lists no "." or "..": nothing matches at all
        {"C:\\Missing", false, {}},
        {"C:\\Program Files\\KOVA\\KOVA.exe", false, {}},
    };
    // Confirms that the drive's host folder exists, so the "E:" row tests an empty root and not a
    // missing one.
    ASSERT_TRUE(fs::is_directory(empty));
    for (const Case& c : cases) {
        std::vector<std::u16string> listed;
        // The names are compared for the failing rows too: a missing folder or a plain file must
        // return false and add nothing to the list.
        EXPECT_EQ(listDirectoryNames(p::widen(c.folder), listed), c.ok) << c.folder;
        std::vector<std::string> names;
        for (const auto& name : listed) names.push_back(p::narrow(name));
        // The order of the listing is not part of the check; the expected names are written
        // sorted.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.folder;
    }
}

TEST_F(FileTree, DeleteTreeRemovesLinksWithoutEnteringThem) {
    // Keep lies outside the doomed tree and is reached from it only through links, so a loss here
    // means that deleteTree followed one.
    fs::create_directories(host("C:\\Keep\\inner"));
    test::writeFile(host("C:\\Keep\\inner\\precious.txt"), "keep");
    fs::create_directories(host("C:\\Doomed\\a\\b"));
    test::writeFile(host("C:\\Doomed\\a\\b\\file.txt"), "x");
    test::writeFile(host("C:\\Doomed\\readonly.txt"), "x");
    // On Windows a read-only file refuses a plain delete, so the tree goes only if deleteTree
    // deals with the attribute first.
    ASSERT_TRUE(p::SetFileAttributesW(u"C:\\Doomed\\readonly.txt", p::FILE_ATTRIBUTE_READONLY | p::FILE_ATTRIBUTE_HIDDEN));
    fs::create_directory_symlink(host("C:\\Keep"), host("C:\\Doomed\\a\\junction"));
    fs::create_symlink(host("C:\\Keep\\inner\\precious.txt"), host("C:\\Doomed\\filelink"));

    deleteTree(u"C:\\Doomed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(host("C:\\Doomed"))));
    EXPECT_EQ(test::readFile(host("C:\\Keep\\inner\\precious.txt")), "keep");

    // A link given itself goes, its target stays; a missing path is nothing to do.
    fs::create_directory_symlink(host("C:\\Keep"), host("C:\\Link"));
    deleteTree(u"C:\\Link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(host("C:\\Link"))));
    EXPECT_TRUE(fs::exists(host("C:\\Keep\\inner\\precious.txt")));
    deleteTree(u"C:\\Missing");
    test::writeFile(host("C:\\single.txt"), "x");
    // The argument need not be a folder: a plain file given itself is deleted as well.
    deleteTree(u"C:\\single.txt");
    EXPECT_FALSE(fs::exists(host("C:\\single.txt")));
}

TEST_F(FileTree, EnsureDirectoryTreeMakesParentsAndRefusesFiles) {
    test::writeFile(host("C:\\file.txt"), "x");
    fs::create_directories(host("C:\\Old"));
    fs::create_directory_symlink(host("C:\\Old"), host("C:\\Linked"));
    struct Case {
        const char* path;
        bool ok;
    };
    // The rows share one world and run in order: the second C:\A\B\C finds what the first one
    // made. C:\file.txt stands in the way once as a parent and once as the target itself, and both
    // must be refused.
    const Case cases[] = {
        {"C:\\A\\B\\C", true},
        {"C:\\A\\B\\C", true},  // exists already
        {"C:\\Old", true},
        {"C:\\Linked\\made", true},  // a folder link on the way is a folder
        {"C:\\file.txt\\sub", false},
        {"C:\\file.txt", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ensureDirectoryTree(p::widen(c.path)), c.ok) << c.path;
        if (c.ok) {
            EXPECT_TRUE(fs::is_directory(host(c.path))) << c.path;
        }
    }
    // The folder made through C:\Linked must appear in C:\Old, which shows that the link was
    // followed and not replaced by a real folder.
    EXPECT_TRUE(fs::is_directory(host("C:\\Old\\made")));
}

}  // namespace
}  // namespace kova::updater
