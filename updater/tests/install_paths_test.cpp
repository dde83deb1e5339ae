// The update helper's path helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/processes/process_info.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"
#include "updater/trust/install_paths.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

TEST(InstallPaths, TrimParentAndQuote) {
    // Trimming stops at three characters, so the root "C:\" keeps its backslash; "C:" alone would
    // mean the current folder of that drive. The same rule leaves "ab/" as it is, while "abcd/"
    // loses its slash.
    const std::vector<std::pair<std::u16string, std::u16string>> trims = {
        {u"C:\\", u"C:\\"},   {u"C:\\\\", u"C:\\"},  {u"C:\\a\\", u"C:\\a"}, {u"C:\\a/\\/", u"C:\\a"},
        {u"C:\\a", u"C:\\a"}, {u"ab/", u"ab/"},      {u"abcd/", u"abcd"},    {u"", u""},
    };
    for (const auto& [given, trimmed] : trims) EXPECT_EQ(trimTrailingSeparators(given), trimmed) << p::narrow(given);
    EXPECT_EQ(parentDirectory(u"C:\\a\\b.exe"), u"C:\\a");
    EXPECT_EQ(parentDirectory(u"C:/a/b.exe"), u"C:/a");
    EXPECT_EQ(parentDirectory(u"b.exe"), u"");
    EXPECT_EQ(quoteArgument(u"C:\\Program Files\\KOVA"), u"\"C:\\Program Files\\KOVA\"");
    EXPECT_EQ(quoteArgument(u"a\"b"), u"\"a\"b\"");
}

TEST(InstallPaths, InsideAFolder) {
    test::SimWorld world;
    struct Case {
        std::u16string path, folder;
        bool inside;
    };
    // Inside means strictly below: the folder itself is not inside, nor is a sibling that shares
    // the beginning of its name. Case and slash direction do not count, and ".." is resolved
    // before comparing. The last path, 303 units long, counts as outside although its text begins
    // with the folder.
    const std::vector<Case> cases = {
        {u"C:\\Program Files\\KOVA\\KOVA.exe", u"C:\\Program Files\\KOVA", true},
        {u"c:\\program files\\kova\\engine\\x", u"C:\\Program Files\\KOVA\\", true},
        {u"C:\\Program Files\\KOVA", u"C:\\Program Files\\KOVA", false},
        {u"C:\\Program Files\\KOVA2\\x", u"C:\\Program Files\\KOVA", false},
        {u"C:\\Program Files\\KOVA\\..\\Other\\x", u"C:\\Program Files\\KOVA", false},
        {u"C:/Program Files/KOVA/x", u"C:\\Program Files\\KOVA", true},
        {u"C:\\x", u"C:\\", true},
        {u"C:\\" + std::u16string(300, u'a'), u"C:\\", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isPathInsideDirectory(c.path, c.folder), c.inside) << p::narrow(c.path);
}

TEST(InstallPaths, AModulePathThatDoesNotFitIsNoPath) {
    test::SimWorld world;
    // The two lengths lie on either side of the Windows limit MAX_PATH, 260 units with the
    // terminating null: 259 fit, 262 do not. A cut-off path must not be returned.
    const std::u16string tooLong = u"C:\\" + std::u16string(255, u'k') + u".exe";  // 262 units
    const std::u16string longest = u"C:\\" + std::u16string(252, u'k') + u".exe";  // 259 units
    p::overrideModuleFileName(longest.c_str());
    EXPECT_EQ(currentExecutablePath(), longest);
    p::overrideModuleFileName(tooLong.c_str());
    EXPECT_EQ(currentExecutablePath(), u"");
    // Cleared so that the override does not reach later tests of this process.
    p::overrideModuleFileName(nullptr);
}

}  // namespace
}  // namespace kova::updater
