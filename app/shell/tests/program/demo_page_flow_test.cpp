// The demo page used as a person uses it, with the pointer and the keyboard on the running KOVA
// program and the engine KOVA starts: a cable muted and unmuted and its volume lowered, an EQ
// added to cable 0 and shown by its name, a parameter raised and its value shown, the effect bypassed, its editor asked for and removed,
// and an application routed and cleared. What the engine holds is asked over its pipe, and what
// a cable's recording side carries is recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "program_page_test.h"
#include "tests/support/cable_tone.h"
#include "tests/support/eventually.h"

namespace {

using kova::test::eventually;
using kova::test::waitUntil;

class DemoPageFlow : public kova::test::ProgramPageTest {
protected:
    DemoPageFlow() : ProgramPageTest("sim/ui_demo") {}

    // The engine's answer to one request, as pipe_client prints it.
    std::string ask(const std::string& request) {
        return kova::test::runChild(world, kova::test::simTool("pipe_client"), {kova::test::kEnginePipe, "--request", request},
                                    program.options())
            .out;
    }
    bool engineSays(const std::string& request, const std::string& part) {
        return waitUntil([&] { return ask(request).find(part) != std::string::npos; }, 10000);
    }
    // A press on the element (moved by dx from its centre).
    void click(const std::string& id, int dx = 0) { pointer(xid, id, "click 1", dx); }
    int widthOf(const std::string& id) {
        return std::atoi(page("Math.round(document.getElementById('" + id + "').getBoundingClientRect().width)").c_str());
    }
    std::string answer(const std::string& key) { return page("window.__kovaDemo.answers['" + key + "']"); }
    double level(unsigned cable) { return kova::test::cableToneLevel(world, cable, 440.0); }

    unsigned long xid = 0;
    std::unique_ptr<kova::test::Child> driver;
};

TEST_F(DemoPageFlow, MuteVolumeChainAndRoutesAreDrivenByClicks) {
    ASSERT_TRUE(kova::test::addDefaultSpeakers(world, "{0.0.0.00000000}.{demo-speakers}"));
    driver = std::make_unique<kova::test::Child>(world, kova::test::simTool("cable_driver"), std::vector<std::string>{});
    ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    kova::test::useDemoSession(world);
    program.installEngine();
    xid = startKovaAndWaitForPage();
    ASSERT_NE(xid, 0ul);
    // The page told the engine its editor host once the engine ran, and read the cables and types.
    ASSERT_TRUE(waitUntil([&] { return answer("editorHost") == R"({"ok":true})"; }, 90000))
        << answer("editorHost") << program.appLog();
    ASSERT_TRUE(waitUntil([&] { return page("!!document.getElementById('add-eq')") == "true"; }, 10000));
    ::usleep(500000);  // the reveal and the window manager's placement settle

    // Every cable of the demo session is live: a tone in cable 3 comes back from its recording side.
    kova::test::Child tone3(world, kova::test::simTool("cable_tool"), {"play", "3", "--tone", "440", "--seconds", "60"},
                            program.options());
    ASSERT_TRUE(eventually([&] { return level(3) > 0.05; }, 20000)) << "cable 3 is not live";
    click("mute-3");
    ASSERT_TRUE(engineSays(R"({"cmd":"getMixState"})", R"({"index":3,"gain":1.000000000,"muted":true})"))
        << ask(R"({"cmd":"getMixState"})");
    EXPECT_TRUE(eventually([&] { return level(3) < 0.005; }, 10000)) << "muted cable 3 still carries " << level(3);
    click("mute-3");
    ASSERT_TRUE(engineSays(R"({"cmd":"getMixState"})", R"({"index":3,"gain":1.000000000,"muted":false})"));
    const double unmuted = [&] {
        double l = 0;
        eventually([&] { return (l = level(3)) > 0.05; }, 10000);
        return l;
    }();
    EXPECT_GT(unmuted, 0.05);
    // The volume slider's knob (0 dB of -60..+12) dragged to its left end: the send to bus 3 at -60 dB.
    const int width = widthOf("volume-3");
    pointer(xid, "volume-3", "mousedown 1 sleep 0.2 mousemove_relative -- -" + std::to_string(width) + " 0 sleep 0.2 mouseup 1",
            width * 60 / 72 - width / 2);
    ASSERT_TRUE(engineSays(R"({"cmd":"getMixState"})", R"({"cable":3,"busId":"bus-3","gain":0.001000000,"muted":false})"))
        << answer("volume");
    EXPECT_TRUE(eventually([&] { return level(3) < unmuted / 100; }, 10000)) << level(3) << " against " << unmuted;

    // An EQ on cable 0; its first parameter, the input gain, to the slider's right end (+24 dB):
    // the tone comes back much louder, as loud as the recording side's full scale lets it.
    kova::test::Child tone0(world, kova::test::simTool("cable_tool"), {"play", "0", "--tone", "440", "--seconds", "60"},
                            program.options());
    ASSERT_TRUE(eventually([&] { return level(0) > 0.05; }, 20000));
    const double before = level(0);
    click("add-eq");
    ASSERT_TRUE(engineSays(R"({"cmd":"getPluginChain","cable":0})", R"("typeId":"eq","enabled":true)"))
        << answer("add");
    ASSERT_TRUE(waitUntil([&] { return page("!!document.getElementById('value-1') && document.getElementById('param-1').value") ==
                                       "\"input_gain\""; }, 10000));
    const int knob = widthOf("value-1");  // the knob at 0 dB, the middle of -24..+24
    pointer(xid, "value-1", "mousedown 1 sleep 0.2 mousemove_relative " + std::to_string(knob) + " 0 sleep 0.2 mouseup 1");
    ASSERT_TRUE(engineSays(R"({"cmd":"getPluginChain","cable":0})", R"("input_gain":24.0000)")) << answer("param");
    // The effect shown by its name, and the slider by the value it sets.
    EXPECT_EQ(page("document.querySelector('#chain-slots .slot-name').textContent"), "\"KOVA EQ-8 #1\"");
    EXPECT_EQ(page("document.getElementById('shown-1').textContent"), "\"24.0 dB\"");
    double raised = 0;
    EXPECT_TRUE(eventually([&] { return (raised = level(0)) > before * 1.8; }, 10000)) << raised << " against " << before;
    // Bypassed, the cable carries the tone as before.
    click("bypass-1");
    ASSERT_TRUE(engineSays(R"({"cmd":"getPluginChain","cable":0})", R"("typeId":"eq","enabled":false)")) << answer("bypass");
    double bypassed = 0;
    EXPECT_TRUE(eventually([&] { return (bypassed = level(0)) < before * 1.5 && bypassed > before / 1.5; }, 10000))
        << bypassed << " against " << before;
    // A built-in effect has no editor window; the host window the page named is known.
    click("editor-1");
    ASSERT_TRUE(waitUntil([&] { return !answer("editor").empty() && answer("editor") != "null"; }, 10000));
    EXPECT_EQ(answer("editor").find("editor host window is not available"), std::string::npos) << answer("editor");
    click("remove-1");
    ASSERT_TRUE(engineSays(R"({"cmd":"getPluginChain","cable":0})", R"("slots":[])")) << answer("remove");

    // An application routed to cable 4 and cleared, typed into the page.
    click("route-app");
    const auto typed = kova::test::startCommand("xdotool type --delay 20 'c:/apps/tone/tone.exe'");
    ASSERT_TRUE(kova::test::finishedWithin(typed, 10000));
    pointer(xid, "route-cable", "click 1");
    const auto pick = kova::test::startCommand("xdotool sleep 0.3 key Down Down Down Down Return");
    ASSERT_TRUE(kova::test::finishedWithin(pick, 10000));
    ASSERT_TRUE(waitUntil([&] { return page("document.getElementById('route-cable').value") == "\"4\""; }, 10000))
        << page("document.getElementById('route-cable').value");
    click("route-set");
    ASSERT_TRUE(waitUntil([&] { return page("document.getElementById('route-answer').textContent") == "\"applied\""; }, 10000))
        << answer("route");
    const std::string manifest = world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA") + "/routing_manifest.json";
    EXPECT_TRUE(waitUntil([&] { return kova::test::readFile(manifest).find("c:/apps/tone/tone.exe") != std::string::npos; }, 10000))
        << kova::test::readFile(manifest);
    // Cleared, the route waits to be reverted for the application's next start.
    ASSERT_EQ(page("(document.getElementById('route-answer').textContent = '', true)"), "true");
    click("route-clear");
    ASSERT_TRUE(waitUntil([&] { return page("document.getElementById('route-answer').textContent") == "\"applied\""; }, 10000))
        << answer("route");
    EXPECT_TRUE(waitUntil([&] { return kova::test::readFile(manifest).find("\"revert_pending\":1") != std::string::npos; }, 10000))
        << kova::test::readFile(manifest);
}

}  // namespace
