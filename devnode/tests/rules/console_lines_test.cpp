/*
 * Captures the process's output streams to fix the exact bytes of console lines: failures go to
 * standard error alone, and wide text comes out as UTF-8.
 */
#include <gtest/gtest.h>

#include "devnode/console.h"

namespace kova::devnode {
namespace {

TEST(ConsoleLines, AFailedCallIsOneLineOnStandardError) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    reportApiFailure(u"SetupDiCallClassInstaller(DIF_REGISTERDEVICE)", 0xE000020B);
    reportApiFailure(u"SetupDiGetClassDevs(prune)", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kova_devnode: SetupDiCallClassInstaller(DIF_REGISTERDEVICE) failed (error 0xE000020B)\n"
              "kova_devnode: SetupDiGetClassDevs(prune) failed (error 0x00000005)\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The integers probe the Windows widths: %lu must take 4294967295 from a 32-bit value, and %s must
// take wide text just as %ls does.
TEST(ConsoleLines, WideTextAndWindowsIntegerWidthsFormatAsOnWindows) {
    testing::internal::CaptureStdout();
    writeOutput(u"kova_devnode: %s %ls %lu %d %zu\n", u"Root\\KovaAudio", u"\u00e9", 4294967295u, -1, std::size_t{20});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kova_devnode: Root\\KovaAudio \xc3\xa9 4294967295 -1 20\n");
}

}  // namespace
}  // namespace kova::devnode
