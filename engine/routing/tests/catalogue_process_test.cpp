// The catalogue commands of a started engine program, over its pipe, with a stand-in
// application playing in the same world.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/routing/tests/catalogue_fixtures.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

class CatalogueProcess : public test::SimWorldTest {
protected:
    // The newline is the Enter that the console engine waits for, so it can shut down by itself
    // within 30 seconds. The guard covers a test that failed before the engine was started.
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    // Returns the rest of the line after "reply ", whose length is the 6. Without a reply the
    // client's whole output is returned, so the failed comparison shows it.
    std::string request(const std::string& json) {
        const std::string out =
            test::runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", json}).out;
        const std::size_t at = out.find("reply ");
        if (at == std::string::npos) return "no reply: " + out;
        return out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    // Declared before engine and therefore destroyed after it, so the cable driver outlives the
    // engine that runs on top of it.
    std::unique_ptr<test::Child> driver;
    std::unique_ptr<test::Child> engine;
};

TEST_F(CatalogueProcess, ARunningEngineListsAPlayingApplicationAndServesItsIcon) {
    ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{catalogue-speakers}"));
    driver = std::make_unique<test::Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
    ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    // Without the resource tools the application gets no version resource, and the expected name
    // below becomes "Tune", from the file name, instead of the description.
    const std::string rc = catalogue_test::haveResourceTools()
                               ? catalogue_test::versionRc({{{0x0409, 1200, "Tune Player"}}})
                               : std::string();
    catalogue_test::SimApp player(world, catalogue_test::installSimApp(world, "C:\\Program Files\\Tune\\Tune.exe", rc));
    ASSERT_TRUE(player.openAndPlay());

    const std::string program = test::installEngine(world, test::devEngine());
    test::ChildOptions options;
    // Stdin has to stay open, since TearDown stops the engine through it.
    options.closeStdin = false;
    engine = std::make_unique<test::Child>(world, program, std::vector<std::string>{"--console"}, options);
    ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();

    const std::string sessions = request(R"({"cmd":"listAudioSessions"})");
    // The id is the path in lower case with forward slashes, while exePath keeps its case and has
    // its backslashes escaped for JSON.
    const std::string entry = std::string(R"({"id":"c:/program files/tune/tune.exe","name":")") +
                              (rc.empty() ? "Tune" : "Tune Player") +
                              R"(","exePath":"C:\\Program Files\\Tune\\Tune.exe","pid":)" +
                              std::to_string(player.pid()) + R"(,"isActive":true,"kind":"running"})";
    EXPECT_NE(sessions.find(entry), std::string::npos) << sessions;
    const std::string icons = request(R"({"cmd":"getAppIcons","paths":["C:\\Program Files\\Tune\\Tune.exe"]})");
    // rfind with position 0 is a prefix test, so the rest of the image data is left open.
    EXPECT_EQ(icons.rfind(R"({"ok":true,"data":[{"path":"C:\\Program Files\\Tune\\Tune.exe","iconPngBase64":"iVBORw0KGgo)", 0),
              0u)
        << icons;
    // A running application alone does not count as an installed one.
    EXPECT_EQ(request(R"({"cmd":"listInstalledApps"})"), R"({"ok":true,"data":[]})");
}

}  // namespace
}  // namespace kova
