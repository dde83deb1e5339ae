// The two path rules the store's checks use.
#include "app/store/path_services.h"

#include <gtest/gtest.h>

#include "kova/platform/text.h"

namespace {

// Both tests run a table of UTF-16 Windows paths through one function and print the narrowed path
// when a row fails. A path counts as absolute when it starts with a letter, a colon and a slash of
// either kind, or with two backslashes; the drive alone, as in C: or C:x, is not enough.
TEST(PathServices, PathIsAbsolute) {
    struct Case {
        const char16_t* path;
        bool absolute;
    };
    const Case cases[] = {
        {u"C:\\", true},          {u"c:/x", true},         {u"Z:\\a\\b", true},   {u"C:", false},
        {u"C:x", false},          {u"x", false},           {u"\\x", false},       {u"", false},
        {u"\\\\server\\share", true}, {u"\\\\?\\C:\\x", true}, {u"\\\\.\\pipe\\p", true}, {u"1:\\x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pathIsAbsolute(c.path), c.absolute) << kova::platform::narrow(c.path);
}

TEST(PathServices, PathParentPath) {
    struct Case {
        const char16_t* path;
        const char16_t* parent;
    };
    const Case cases[] = {
        {u"C:\\A\\B\\KOVA.exe", u"C:\\A\\B"},
        {u"C:\\A\\B\\\\KOVA.exe", u"C:\\A\\B"},
        {u"C:\\A", u"C:\\"},
        {u"C:\\", u"C:\\"},
        {u"C:", u"C:"},
        {u"\\\\?\\C:\\A\\KOVA.exe", u"\\\\?\\C:\\A"},
        {u"\\\\?\\C:\\A", u"\\\\?\\C:\\"},
        {u"\\\\?\\C:\\", u"\\\\?\\C:\\"},
        {u"\\\\server\\share\\x", u"\\\\server\\share"},
        {u"\\\\server\\share", u"\\\\server\\"},
        {u"a\\b", u"a"},
        {u"a", u""},
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kova::platform::narrow(pathParentPath(c.path)), kova::platform::narrow(c.parent))
            << kova::platform::narrow(c.path);
}

}  // namespace
