/*
 * Checks the plugin path helpers: which paths are accepted as canonical, which file endings suit a
 * plugin format, how a display name is drawn from a path, and how text is converted between UTF-8
 * and UTF-16. The functions are called directly with literal text, and no file has to exist. The
 * format check builds on the path rules, so a path that is not canonical fails for a known format
 * too.
 */
#include "engine/process/plugin_paths.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

struct PathCase {
    const char* path;
    bool canonical;
};

TEST(PluginPaths, CanonicalPathTable) {
    // An accepted path has a drive letter, a colon and a separator, then non-empty components and
    // a vst3, clap or dll ending in either letter case. Both kinds of slash are allowed.
    const PathCase cases[] = {
        {"C:/Plugins/Synth.vst3", true},
        {"C:\\Plugins\\Synth.vst3", true},
        {"d:/x/Echo.CLAP", true},
        {"C:/Plugins/Comp.dll", true},
        {"C:/Pl\xc3\xbcgins/Synth.vst3", true},  // non-ASCII bytes are allowed
        {"C:Plugins/Synth.vst3", false},          // no separator after the colon
        {"//server/share/Synth.vst3", false},     // network path
        {"\\\\server\\share\\Synth.vst3", false},
        {"C:/Plugins//Synth.vst3", false},        // doubled separator
        {"C:/Plugins/../Synth.vst3", false},
        {"C:/Plugins/./Synth.vst3", false},
        {"C:/a./b.vst3", false},                  // component ending in a point
        {"C:/a /b.vst3", false},                  // component ending in a space
        {"C:/Plugins/Synth.vst3 ", false},        // trailing space after the extension
        {"C:/Plugins/Synth.vst3/", false},        // separator at the end
        {"C:/a.dll", true},                       // exactly 8 bytes
        {"C:/.dll", false},                       // 7 bytes
        {"C:/Plugins/Synth.exe", false},
        {"C:/Plu:gins/Synth.vst3", false},
        {"C:/Plu*gins/Synth.vst3", false},
        {"C:/Plu\x01gins/Synth.vst3", false},
        {"C:/Plu\x7fgins/Synth.vst3", false},
        {"1:/Plugins/Synth.vst3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isCanonicalPluginPath(c.path), c.canonical) << c.path;
    // The explicit length of 22 keeps the bytes after the NUL. Without it the string would end at
    // C:/Plu and fail for lacking an extension, not for the NUL.
    EXPECT_FALSE(isCanonicalPluginPath(std::string("C:/Plu\0gins/Synth.vst3", 22)));
    // Three bytes of drive, 4089 letters and four of extension make exactly the longest accepted
    // path.
    std::string longPath = "C:/" + std::string(4089, 'a') + ".dll";  // 4096 bytes
    EXPECT_TRUE(isCanonicalPluginPath(longPath));
    // Puts one more letter after the drive, giving 4097 bytes with the rest unchanged.
    EXPECT_FALSE(isCanonicalPluginPath("C:/a" + longPath.substr(3)));
}

// The format name must be in lower case although the file extension may be in either. A dll is
// accepted for vst3 but not for clap.
TEST(PluginPaths, PathMatchesFormat) {
    EXPECT_TRUE(pluginPathMatchesFormat("vst3", "C:/P/Synth.vst3"));
    EXPECT_TRUE(pluginPathMatchesFormat("vst3", "C:/P/Synth.dll"));
    EXPECT_FALSE(pluginPathMatchesFormat("VST3", "C:/P/Synth.vst3"));
    EXPECT_FALSE(pluginPathMatchesFormat("vst3", "C:/P/Synth.clap"));
    EXPECT_TRUE(pluginPathMatchesFormat("clap", "C:/P/Synth.CLAP"));
    EXPECT_FALSE(pluginPathMatchesFormat("clap", "C:/P/Synth.dll"));
    EXPECT_FALSE(pluginPathMatchesFormat("lv2", "C:/P/Synth.dll"));
    EXPECT_FALSE(pluginPathMatchesFormat("vst3", "C:/P/../Synth.vst3"));
}

// The name is the last path component without a known plugin extension. Only an extension at the
// very end is removed, so Tool.vst3.old stays whole. If the first path gives no name the second is
// tried, and then the fixed text is used.
TEST(PluginPaths, DisplayNames) {
    EXPECT_EQ(pluginDisplayNameFromPath("C:/Plugins/My.Reverb.vst3", ""), "My.Reverb");
    EXPECT_EQ(pluginDisplayNameFromPath("C:\\Plugins\\Echo.CLAP", ""), "Echo");
    EXPECT_EQ(pluginDisplayNameFromPath("C:/Plugins/Tool.vst3.old", ""), "Tool.vst3.old");
    EXPECT_EQ(pluginDisplayNameFromPath("", ""), "Hosted audio component");
    // Removing the extension leaves nothing, so this counts as having no name.
    EXPECT_EQ(pluginDisplayNameFromPath(".clap", ""), "Hosted audio component");
    EXPECT_EQ(pluginDisplayNameFromPath("", "D:/x/Fallback.dll"), "Fallback");
    EXPECT_EQ(pluginDisplayNameFromPath("C:/Plugins/", ""), "C:/Plugins/");  // nothing after the last separator
}

// One bad unit makes the whole result empty, with no partial text or replacement character. Since
// empty input also gives an empty result, a caller must compare with the input to tell a failure
// apart.
TEST(PluginPaths, StrictConversions) {
    EXPECT_EQ(toUtf8(u"a\xD83D"), "");                          // unpaired high surrogate
    EXPECT_EQ(toUtf8(u"\xDC00z"), "");                          // lone low surrogate
    // The pair combines as 0x10000 + 0x3D * 0x400 + 0x200, which is 0x1F600.
    EXPECT_EQ(toUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");     // U+1F600
    EXPECT_EQ(fromUtf8("\xC0\x80"), u"");                       // overlong NUL
    EXPECT_EQ(fromUtf8("\xE0\x80\xAF"), u"");                   // overlong '/'
    EXPECT_EQ(fromUtf8("\xED\xA0\x80"), u"");                   // encoded surrogate
    EXPECT_EQ(fromUtf8("\xF4\x90\x80\x80"), u"");               // above U+10FFFF
    EXPECT_EQ(fromUtf8("ab\xC3"), u"");                         // truncated sequence
    EXPECT_EQ(fromUtf8("K\xC3\xB6ln"), u"K\u00F6ln");
    EXPECT_EQ(toUtf8(u""), "");
    EXPECT_EQ(fromUtf8(""), u"");
}

}  // namespace
}  // namespace kova
