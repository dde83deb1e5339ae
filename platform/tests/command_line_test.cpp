// The process command line and its split.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/processes/command_line.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"

namespace kova::platform {
namespace {

// Copies the arguments out and frees the result. The pointer array and its strings are one
// allocation, so a single LocalFree releases both, and it must come after the copies. A failed
// split gives an empty vector. The array must also end in a null pointer after the last argument.
std::vector<std::u16string> split(LPCWSTR line) {
    int count = -1;
    LPWSTR* argv = CommandLineToArgvW(line, &count);
    std::vector<std::u16string> out;
    if (argv == nullptr) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
    EXPECT_EQ(argv[count], nullptr);
    LocalFree(argv);
    return out;
}

TEST(CommandLine, SplitsAsWindowsDoes) {
    struct Case {
        const char16_t* line;
        std::vector<std::u16string> args;
    };
    // Backslashes are special just before a quote: two and a quote give one backslash and open or
    // close quoting, while three and a quote give one backslash and a literal quote. Elsewhere, as
    // in x\y, they stand for themselves. In "a""b" c the doubled quote yields a literal quote and
    // ends the quoted run, so the quote after b opens a new one and the space before c stays
    // inside the argument.
    const Case cases[] = {
        {u"\"C:\\Program Files\\KOVA\\KOVA.exe\" --kova-cohort-probe --help",
         {u"C:\\Program Files\\KOVA\\KOVA.exe", u"--kova-cohort-probe", u"--help"}},
        {u"KOVA.exe \"a b\" c\\\\\"d e\"", {u"KOVA.exe", u"a b", u"c\\d e"}},
        {u"KOVA.exe a\\\\\\\"b", {u"KOVA.exe", u"a\\\"b"}},
        {u"KOVA.exe \"\" x", {u"KOVA.exe", u"", u"x"}},
        {u"KOVA.exe \"a\"\"b\" c", {u"KOVA.exe", u"a\"b c"}},
        {u"KOVA.exe\t  x\\y  ", {u"KOVA.exe", u"x\\y"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.line), c.args);
}

TEST(CommandLine, OwnLineSplitsBackIntoTheArgumentsReceived) {
    // The kernel's record of the arguments is the reference, so the check doesn't depend on the
    // layer's own idea of them.
    std::string all;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::vector<std::u16string> expected;
    // Each argument ends in a NUL, so stepping past it reaches the end after the last one. With
    // "ab\0c\0" the starts are 0 and 3, and the next, 5, equals the size. Empty arguments are kept
    // as empty strings.
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        std::u16string wide;
        ASSERT_TRUE(utf8ToUtf16(all.substr(start, end - start), wide));
        expected.push_back(wide);
        start = end + 1;
    }
    EXPECT_EQ(split(GetCommandLineW()), expected);
    EXPECT_EQ(GetCommandLineW(), GetCommandLineW());  // one text for the process's life
}

TEST(CommandLine, FailureKnobAndBadArguments) {
    // Makes the next split fail with the given error. The split after it must work again, or later
    // tests would inherit the failure.
    failNextCommandLineSplit(ERROR_NOT_ENOUGH_MEMORY);
    int count = 0;
    EXPECT_EQ(CommandLineToArgvW(u"a b", &count), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(split(u"a b").size(), 2u);  // one-shot
    // The count is a required output, so a null pointer for it is refused even though the line
    // itself is fine.
    EXPECT_EQ(CommandLineToArgvW(u"a", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kova::platform
