// The drive-path grammar and the component names it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/base.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::privileged_input {
namespace {

namespace p = kova::platform;

// Feeds tables of accepted and refused strings to the path parser, the component check, the
// splitter and the leaf-name helper; no simulated world is needed. An accepted path is a drive
// letter, a colon and a backslash, followed by components with single backslashes between them and
// none at the end. Refusals of paths and names must set ERROR_INVALID_NAME, so tests clear the
// last error first. The components of a row are compared only when its path is accepted.
struct PathCase {
    std::u16string path;
    bool accepted;
    std::vector<std::u16string> components;
};

TEST(PathGrammar, AbsolutePaths) {
    const std::vector<PathCase> cases = {
        {u"C:\\", true, {}},
        {u"c:\\", true, {}},
        {u"z:\\Program Files\\KOVA", true, {u"Program Files", u"KOVA"}},
        {u"C:\\a\\b.txt", true, {u"a", u"b.txt"}},
        {u"C:\\a\\", false, {}},
        {u"C:\\a\\\\b", false, {}},
        {u"\\\\server\\share\\a", false, {}},
        {u"\\\\?\\C:\\a", false, {}},
        {u"C:a", false, {}},
        {u"C:", false, {}},
        {u"1:\\a", false, {}},
        {u"C:/a", false, {}},
        {u"C:\\a/b", false, {}},
        {u"C:\\a\\con", false, {}},
        {u"", false, {}},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        // Filled beforehand so that a drive root, which has no components, must actively clear the
        // list.
        std::vector<std::u16string> components{u"left over"};
        p::SetLastError(0);
        EXPECT_EQ(parsePath(c.path, components), c.accepted);
        EXPECT_EQ(isValidAbsolutePath(c.path), c.accepted);
        if (c.accepted) EXPECT_EQ(components, c.components);
        else EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_NAME);
    }
}

TEST(PathGrammar, LengthLimitIsInclusive) {
    // Components of 255 units separated by backslashes, up to the exact length.
    auto pathOf = [](std::size_t length) {
        std::u16string path = u"C:\\";
        // Starting from 3 units, the first round reaches 258, and each full round after it adds a
        // separator and 255 units. For 32760 that gives 32514 after 126 more rounds, then a
        // separator and a last component of 245.
        while (path.size() < length) {
            if (path.size() > 3) path += u'\\';
            path += std::u16string(std::min<std::size_t>(255, length - path.size()), u'x');
        }
        if (path.back() == u'\\') path.back() = u'y';
        return path;
    };
    // The two paths differ only in their last component, 245 against 246 units, so the total
    // length alone decides the verdict.
    const std::u16string fits = pathOf(32760), over = pathOf(32761);
    ASSERT_EQ(fits.size(), 32760u);
    ASSERT_EQ(over.size(), 32761u);
    EXPECT_TRUE(isValidAbsolutePath(fits));
    p::SetLastError(0);
    EXPECT_FALSE(isValidAbsolutePath(over));
    EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_NAME);
}

TEST(PathGrammar, ComponentNames) {
    // A device name is refused in either case and with extensions, judged by the part before the
    // first dot: nul.tar.gz fails, x.con passes. Superscript one, two and three count as digits
    // after COM and LPT, but U+00B4 does not. COM10, CONX and a bare lpt merely resemble devices.
    // The length limit of 255 units is inclusive.
    const std::vector<std::pair<std::u16string, bool>> cases = {
        {u"con", false},
        {u"Con.txt", false},
        {u"nul.tar.gz", false},
        {u"LPT1", false},
        {u"COM0", false},
        {u"COM\u00B2", false},
        {u"com\u00B9", false},
        {u"LPT\u00B3.log", false},
        {u"CONIN$", false},
        {u"clock$", false},
        {u"CONOUT$.x", false},
        {u"AUX", false},
        {u"prn", false},
        {u"name.", false},
        {u"name ", false},
        {u"a:b", false},
        {u"a/b", false},
        {u"a\\b", false},
        {u"a<b", false},
        {u"a>b", false},
        {u"a\"b", false},
        {u"a|b", false},
        {u"a?b", false},
        {u"a*b", false},
        {std::u16string(u"a\u0001b"), false},
        {u"a\u007Fb", false},
        {u"", false},
        {std::u16string(256, u'n'), false},
        {std::u16string(255, u'n'), true},
        {u"COM10", true},
        {u"CONX", true},
        {u"console", true},
        {u"lpt", true},
        {u"COM\u00B4", true},
        {u"x.con", true},
        {u".hidden", true},
        {u"K\u00D6VA \u00E9t\u00E9", true},
    };
    for (const auto& [name, accepted] : cases) {
        // Names are described by length and first unit because several hold control or non-ASCII
        // characters. The empty name has no first unit, so it is shown as 0.
        SCOPED_TRACE(testing::Message() << "name of " << name.size() << " units starting " << int(name.empty() ? 0 : name[0]));
        p::SetLastError(0);
        EXPECT_EQ(isSafeComponentName(name), accepted);
        if (!accepted) {
            EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_NAME);
        }
    }
}

TEST(PathGrammar, SplitFromAnIndexAndLeafNames) {
    std::vector<std::u16string> components;
    EXPECT_TRUE(splitComponents(u"engine\\kova_engine.exe", 0, components));
    EXPECT_EQ(components, (std::vector<std::u16string>{u"engine", u"kova_engine.exe"}));
    // A leading backslash would make an empty first component. The failure must also clear what
    // the successful split above left in the list.
    EXPECT_FALSE(splitComponents(u"\\engine", 0, components));
    EXPECT_TRUE(components.empty());
    EXPECT_FALSE(splitComponents(u"engine\\", 0, components));
    // The start index of 3 skips the drive prefix, so only what follows it is split.
    EXPECT_TRUE(splitComponents(u"C:\\ui", 3, components));
    EXPECT_EQ(components, std::vector<std::u16string>{u"ui"});

    EXPECT_EQ(leafName(u"C:\\a\\b.txt"), u"b.txt");
    // The leaf-name helper takes either kind of slash and does not validate: a path ending in a
    // separator simply has an empty leaf.
    EXPECT_EQ(leafName(u"C:/a/b.txt"), u"b.txt");
    EXPECT_EQ(leafName(u"b.txt"), u"b.txt");
    EXPECT_EQ(leafName(u"C:\\a\\"), u"");
}

}  // namespace
}  // namespace kova::privileged_input
