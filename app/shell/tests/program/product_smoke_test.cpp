// The product as the run command starts it: KOVA with the demo page, the real engine that
// KOVA starts itself, and a tone in cable 0 that the page's meter shows; the page's own close
// button ends KOVA and the engine plays on.
#include <gtest/gtest.h>

#include "program_page_test.h"

namespace {

using kova::test::waitUntil;

class ProductSmoke : public kova::test::ProgramPageTest {
protected:
    ProductSmoke() : ProgramPageTest("sim/ui_demo") {}
    std::unique_ptr<kova::test::Child> driver;
};

TEST_F(ProductSmoke, TheDemoPageShowsALiveEngineAndTheMeterOfAToneInCableZero) {
    ASSERT_TRUE(kova::test::addDefaultSpeakers(world, "{0.0.0.00000000}.{smoke-speakers}"));
    driver = std::make_unique<kova::test::Child>(world, kova::test::simTool("cable_driver"), std::vector<std::string>{});
    ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    const std::string data = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA");
    std::filesystem::create_directories(data);
    std::filesystem::copy_file(kova::test::sourceTreeDir() + "/scripts/demo_session.ndjson", data + "/engine_session.ndjson");
    program.installEngine();

    startKova();
    ASSERT_TRUE(waitUntil([&] { return !kova::test::windowsNamed("KOVA", kova->pid()).empty(); })) << kova->output();
    ASSERT_TRUE(waitUntil([&] { return page("window.__kovaDemo.state && window.__kovaDemo.state.running") == "true"; }, 90000))
        << kova->output() << program.appLog();
    EXPECT_NE(program.appLog().find("[EngineClient] started the engine (attempt 1)"), std::string::npos) << program.appLog();

    const auto tone = kova::test::runChild(world, kova::test::simTool("cable_tool"), {"play", "0", "--tone", "440", "--seconds", "3"},
                                           program.options());
    EXPECT_EQ(tone.exitCode, 0u) << tone.out;
    // The level the page last drew for cable 0 rose while the tone played.
    EXPECT_TRUE(waitUntil([&] { return page("(window.__kovaDemo.peak || 0) > 0.05") == "true"; }, 20000))
        << page("window.__kovaDemo.levels");

    // The page's close button hides KOVA to the tray, as close-to-tray is on at first.
    const std::vector<int> engines = program.runningEngines();
    ASSERT_EQ(engines.size(), 1u);
    ASSERT_EQ(page("(document.getElementById('close').click(), true)"), "true") << "the page took no click";
    ASSERT_TRUE(waitUntil([&] {
        for (const unsigned long w : kova::test::windowsNamed("KOVA", kova->pid()))
            if (kova::test::shownByWindowManager(w)) return false;
        return true;
    }, 10000)) << "the close button did not hide the window";
    EXPECT_TRUE(kova->running()) << kova->output();
    // With close-to-tray turned off the user quits with it: KOVA ends, the engine keeps the cables.
    ASSERT_EQ(page("(window.__kovaDemo.setCloseToTray(false), true)"), "true");
    ASSERT_EQ(page("(document.getElementById('close').click(), true)"), "true") << "the page took no click";
    const kova::test::ChildResult quit = kova->wait(30000);
    EXPECT_TRUE(quit.exited) << quit.out << program.appLog();
    EXPECT_EQ(quit.exitCode, 0u) << quit.out;
    kova.reset();
    EXPECT_EQ(program.runningEngines(), engines);
    const auto status = kova::test::runChild(world, kova::test::simTool("pipe_client"),
                                             {kova::test::kEnginePipe, "--request", R"({"cmd":"getStatus"})"},
                                             program.options());
    EXPECT_NE(status.out.find("\"running\":true"), std::string::npos) << status.out;
}

}  // namespace
