// While a File is open, another process of the world can rename or delete neither the file
// nor any folder above it; once it is closed, it can.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/privileged_input/privileged_input.h"
#include "updater/privileged_input/tests/chain_world.h"

namespace kova::privileged_input {
namespace {

using namespace test_world;

// Plays the other process: each call runs the fs_probe tool in a child and returns its output
// without line ends, so an expectation is one exact string such as "ok" or "error 32". The tests
// hold an object in their own process, let the child try to move, delete or open it, then release
// it and try again. The steps after a release build on each other, because each works on the names
// the previous one left.
std::string probe(const test::SimWorld& world, const std::vector<std::string>& args) {
    const test::ChildResult result = test::runChild(world, test::simTool("fs_probe"), args);
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(ChainHold, AnotherProcessCannotMoveOrDeleteWhatIsHeld) {
    test::SimWorld world;
    makeFile(world, "C:\\Program Files\\KOVA\\engine\\kova_engine.exe", "engine");
    makeFile(world, "C:\\Program Files\\KOVA\\engine\\other.dll", "other");

    struct Attack {
        std::vector<std::string> args;
    };
    // One move for each level of the chain, then a move, a delete and a write open of the file
    // itself.
    const std::vector<Attack> attacks = {
        {{"move", "C:\\Program Files", "C:\\Moved"}},
        {{"move", "C:\\Program Files\\KOVA", "C:\\Program Files\\Moved"}},
        {{"move", "C:\\Program Files\\KOVA\\engine", "C:\\Program Files\\KOVA\\Moved"}},
        {{"move", "C:\\Program Files\\KOVA\\engine\\kova_engine.exe", "C:\\Program Files\\KOVA\\engine\\x.exe"}},
        {{"delete", "C:\\Program Files\\KOVA\\engine\\kova_engine.exe"}},
        {{"open", "C:\\Program Files\\KOVA\\engine\\kova_engine.exe", "w"}},
    };

    // The test keeps no Directory of its own; the folders stay held only through this File's
    // parent chain.
    File file =
        File::openAbsolute(u"C:\\Program Files\\KOVA\\engine\\kova_engine.exe", 100, kReadAccess, loadNativeApi());
    ASSERT_FALSE(file.empty());
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.args[0] + " " + attack.args[1]);
        // Error 32 is the sharing violation. Every attempt must fail, or the paths of the later
        // ones would no longer exist.
        EXPECT_EQ(probe(world, attack.args), "error 32");
    }
    // Others may still read, and may change what is not held.
    EXPECT_EQ(probe(world, {"open", "C:\\Program Files\\KOVA\\engine\\kova_engine.exe", "r"}), "ok");
    // This also leaves the engine folder with one file, which the final rmdir relies on.
    EXPECT_EQ(probe(world, {"delete", "C:\\Program Files\\KOVA\\engine\\other.dll"}), "ok");

    // Drops the last share of the file and, through it, of the folders above.
    file.close();
    EXPECT_EQ(probe(world, {"open", "C:\\Program Files\\KOVA\\engine\\kova_engine.exe", "w"}), "ok");
    EXPECT_EQ(probe(world, {"move", "C:\\Program Files\\KOVA\\engine\\kova_engine.exe",
                            "C:\\Program Files\\KOVA\\engine\\x.exe"}),
              "ok");
    EXPECT_EQ(probe(world, {"delete", "C:\\Program Files\\KOVA\\engine\\x.exe"}), "ok");
    EXPECT_EQ(probe(world, {"move", "C:\\Program Files\\KOVA\\engine", "C:\\Program Files\\KOVA\\Moved"}), "ok");
    // Works because both files are gone by now.
    EXPECT_EQ(probe(world, {"rmdir", "C:\\Program Files\\KOVA\\Moved"}), "ok");
    // The outermost folder moves last, since the earlier paths all start with it.
    EXPECT_EQ(probe(world, {"move", "C:\\Program Files", "C:\\Moved"}), "ok");
}

TEST(ChainHold, AHeldFolderCannotBeRemoved) {
    test::SimWorld world;
    makeFolder(world, "C:\\Held\\Empty");
    Directory held = Directory::openAbsolute(u"C:\\Held\\Empty", loadNativeApi());
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(probe(world, {"rmdir", "C:\\Held\\Empty"}), "error 32");
    // Assigning an empty Directory releases the only share and so closes the handle.
    held = Directory();
    EXPECT_EQ(probe(world, {"rmdir", "C:\\Held\\Empty"}), "ok");
}

}  // namespace
}  // namespace kova::privileged_input
