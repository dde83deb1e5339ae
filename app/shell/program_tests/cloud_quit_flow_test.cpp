// The store edition's quit in the real program with the test page: the page's close asks the
// page to flush its cloud saves first, a second close asks nothing more, and KOVA ends when
// the page says it is ready.
#include <gtest/gtest.h>

#include <fstream>

#include "installed_program.h"
#include "sim/desktop/web_view_control.h"

namespace {

using kova::test::waitUntil;

class CloudQuitFlow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kova::test::ensureManagedDesktop(false)) << "no display with a window manager"; }
    void TearDown() override {
        if (kova) kova->kill(SIGKILL);
        program.stopEngines();
    }
    std::string page(const std::string& expression) {
        const std::string request = "{\"cmd\":\"evaluate\",\"script\":" +
                                    juce::JSON::toString(juce::String("JSON.stringify(" + expression + ")")).toStdString() + "}";
        juce::var answer;
        if (juce::JSON::parse(juce::String(kova::sim::webViewControl(control, request, 5000)), answer).failed()) return {};
        return answer.getProperty("result", {}).toString().toStdString();
    }

    kova::test::SimWorld world;
    kova::test::InstalledProgram program{world};
    std::unique_ptr<kova::test::Child> kova;
    std::string control = world.root() + "/web-view-control";
};

TEST_F(CloudQuitFlow, TheStoreEditionQuitsWhenThePageIsReadyAndAsksOnlyOnce) {
    program.setEdition("steam");
    std::ofstream(kova::test::installPath(world, "ui\\scenario.json")) << R"({"run":"cloud-quit"})";
    auto options = program.options();
    options.env["KOVA_WEBVIEW_TEST_CONTROL"] = control;
    kova = std::make_unique<kova::test::Child>(world, kova::test::installPath(world, "KOVA.exe"), std::vector<std::string>{},
                                               options);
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
