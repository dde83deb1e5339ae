// The store edition's quit in the real program with the test page: the page's close asks the
// page to flush its cloud saves first, a second close asks nothing more, and KOVA ends when
// the page says it is ready.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "program_page_test.h"

namespace {

using kova::test::waitUntil;

class CloudQuitFlow : public kova::test::ProgramPageTest {
protected:
    CloudQuitFlow() : ProgramPageTest("sim/ui_testpage") {}
};

TEST_F(CloudQuitFlow, TheStoreEditionQuitsWhenThePageIsReadyAndAsksOnlyOnce) {
    // Started by the store client: the session runs, and the settings sync through its cloud.
    ASSERT_NO_FATAL_FAILURE(program.useStoreCopy(true));
    std::ofstream(std::filesystem::path(program.path()).parent_path() / "ui" / "scenario.json") << R"({"run":"cloud-quit"})";
    startKova();
    ASSERT_TRUE(waitUntil([&] { return page("window.__kovaTest.results.cloudQuitRequests") == "0"; })) << kova->output();

    // Two closes in a row, as an impatient user clicks; the application waits for the page
    // (at most five seconds) and asks it once.
    ASSERT_EQ(page("(window.__kovaTest.call('windowControl', ['close']), window.__kovaTest.call('windowControl', ['close']), true)"),
              "true");
    ASSERT_TRUE(waitUntil([&] { return page("window.__kovaTest.results.cloudQuitRequests") != "0"; }, 4000))
        << kova->output() << program.appLog();
    EXPECT_TRUE(kova->running()) << "KOVA waits for the page";
    EXPECT_EQ(page("window.__kovaTest.results.cloudQuitRequests"), "1");

    page("(window.__kovaTest.releaseCloudQuit(), true)");
    const kova::test::ChildResult quit = kova->wait(30000);
    EXPECT_TRUE(quit.exited) << quit.out << program.appLog();
    EXPECT_EQ(quit.exitCode, 0u) << quit.out;
    kova.reset();
}

}  // namespace
