// Real editor windows of zam-plugins' VST3 editors on a display of the test's own, with
// openbox as the window manager and an owner window of another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(KOVA_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "engine/hosting/editors/editor.h"
#include "engine/hosting/editors/editor_host.h"
#include "engine/hosting/editors/editor_window.h"
#include "engine/hosting/hosts/juce_host.h"
#include "kova/platform/windows/desktop_windows.h"
#include "tests/support/bounded_command.h"
#include "tests/support/build_paths.h"
#include "tests/support/owner_window.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"
#include "tests/support/test_vst3_module.h"
#include "tests/support/x_display.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

struct WindowNotice {
    editor::StateSaveNoticeKind kind;
    std::uint32_t cable;
    std::uint32_t slot;
};
std::vector<WindowNotice> windowNotices;  // appended on the message thread, read after a hop

// The context is ignored, since the fixture registers this callback with a null one. There is no
// lock: appending happens on the message thread alone.
void recordWindowNotice(void*, editor::StateSaveNoticeKind kind, std::uint32_t cable, std::uint32_t slot) {
    windowNotices.push_back({kind, cable, slot});
}


// The window manager, once per program: it is what honours owners.
void ensureOpenbox() { ASSERT_TRUE(test::ensureOpenbox()) << "openbox is not installed"; }

// xprop and xwininfo wait on the X server: a few seconds at most.
std::string commandOutput(const std::string& command) {
    const test::BoundedRun run = test::runBounded(command);
    // A timeout fails the test, but the output so far is still returned. The exit status is not
    // looked at, so callers recognise a failed command by the text they miss.
    EXPECT_FALSE(run.timedOut) << test::describe(run, command);
    return run.output;
}

// The WM_TRANSIENT_FOR of a window as xprop reads it; 0 without one.
std::uint64_t transientFor(std::uintptr_t window) {
    const std::string text = commandOutput("xprop -id " + std::to_string(window) + " WM_TRANSIENT_FOR 2>/dev/null");
    const auto hash = text.find("# ");
    // xprop prints the owner after "# " as a hex number such as 0x1a00003. Skipping those two
    // characters leaves a text that stoull reads in base 16, prefix included. Without the property
    // there is no "# ", which gives 0.
    return hash == std::string::npos ? 0 : std::stoull(text.substr(hash + 2), nullptr, 16);
}


// How many child windows a window has, as xwininfo reads them; -1 when it is gone.
int childWindowCount(std::uintptr_t window) {
    const std::string text = commandOutput("xwininfo -children -id " + std::to_string(window) + " 2>/dev/null");
    // xwininfo writes a line such as "     1 child:" or "     3 children:". The code finds the
    // word, goes back to the start of its line and lets atoi skip the blanks before the number.
    for (const char* word : {" children", " child"}) {
        const auto at = text.find(word);
        if (at == std::string::npos) continue;
        auto start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return std::atoi(text.c_str() + start);
    }
    // No such line was printed, as for a window that no longer exists; -1 keeps this apart from a
    // window with 0 children.
    return -1;
}

// Polls the condition every 50 ms on the calling thread until it holds or the limit has passed.
// The condition may run many times, so it must bear being repeated.
template <typename Condition>
bool waitForEditors(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline catches a change that came during the final sleep.
    return condition();
}

class EditorWindowsTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        test::SimWorldTest::SetUp();
        // The display and the window manager come before the host, whose editors need both.
        ASSERT_TRUE(test::XDisplay::shared().ok());
        ensureOpenbox();
        ASSERT_TRUE(host.start());
#if defined(KOVA_ASAN)
        // ZamComp's editor keeps its toolkit's allocations for good, and its module is unloaded
        // before the leak check, so they cannot be told apart by where they were made.
        host.callOnMessageThread([] { __lsan_disable(); });
#endif
        editor::resetEditorsForTesting();
        // This has to follow the start of the host, because a notifier set while it is down is not
        // stored.
        editor::setStateSaveNotifier(nullptr, recordWindowNotice);
        windowNotices.clear();
        platform::setMonitorsForTesting({});
    }
    void TearDown() override {
        // Editors go first, then the plug-ins they belong to, and the host last, since closing and
        // destroying both need it running.
        editor::closeAllPluginEditors();
        plugins.clear();
        editor::clearStateSaveNotifier();
        platform::setMonitorsForTesting({});
#if defined(KOVA_ASAN)
        // The switch counts per thread, so it is turned back on the message thread where it was
        // turned off, and before the host stops.
        host.callOnMessageThread([] { __lsan_enable(); });
#endif
        host.stop();
        test::SimWorldTest::TearDown();
    }
    // Copies the bundle into the test's world and loads it. The fixture owns the plug-in and the
    // caller gets a plain pointer that is good until the tear-down. The result is null when the
    // copy or the load failed, so callers check it.
    PluginBase* zam(const std::string& bundle) {
        const auto paths = test::copyZamBundles(world, {bundle});
        if (paths.size() != 1) return nullptr;
        std::string error;
        plugins.push_back(host.instantiateVst3(paths[0], "", 48000.0, 512, &error));
        EXPECT_NE(plugins.back(), nullptr) << error;
        return plugins.back().get();
    }
    // Copying on the message thread, where notices are appended, keeps the two from overlapping.
    // The call has finished when it returns, so the local copy is complete.
    std::vector<WindowNotice> noticesSoFar() {
        std::vector<WindowNotice> copy;
        host.callOnMessageThread([&copy] { copy = windowNotices; });
        return copy;
    }
    // Gives an empty record unless exactly one editor is open, so a check on its window also fails
    // when there are none or two.
    static editor::EditorWindowInfo only() {
        const auto open = editor::openEditorsForTesting();
        return open.size() == 1 ? open[0] : editor::EditorWindowInfo{};
    }

    JuceHost& host = JuceHost::instance();
    std::vector<std::unique_ptr<PluginBase>> plugins;
};

TEST_F(EditorWindowsTest, AnEditorOpensOnlyWhileALiveOwnerIsRegistered) {
    PluginBase* comp = zam("ZamComp.vst3");
    ASSERT_NE(comp, nullptr);
    std::string error;
    EXPECT_FALSE(editor::openPluginEditor(0, 1, comp, &error));
    EXPECT_EQ(error, "editor host window is not available");
    // Registering a dead window is not reported here; it shows when an editor is to be opened.
    editor::setEditorHost(12345678, true, EditorTheme{});  // no such window
    EXPECT_FALSE(editor::openPluginEditor(0, 1, comp, &error));
    EXPECT_EQ(error, "editor host window is not available");

    test::OwnerWindow owner;
    ASSERT_NE(owner.id(), 0u);
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    ASSERT_TRUE(editor::openPluginEditor(0, 1, comp, &error)) << error;
    const editor::EditorWindowInfo info = only();
    EXPECT_TRUE(info.visible);
    EXPECT_EQ(info.title, "ZamComp");
    ASSERT_NE(info.nativeWindow, 0u);
    // The owner is set through the X server, so the property is polled and not read once.
    EXPECT_TRUE(waitForEditors([&] { return transientFor(info.nativeWindow) == owner.id(); }));
    ASSERT_TRUE(editor::openPluginEditor(0, 1, comp, &error));  // raised, not a second window
    // A second window would make the helper return 0, so this shows both that there is still one
    // and that it is the same.
    EXPECT_EQ(only().nativeWindow, info.nativeWindow);
}

TEST_F(EditorWindowsTest, VisibilityFollowsTheOwnerAndTheHiddenStayHidden) {
    PluginBase* comp = zam("ZamComp.vst3");
    PluginBase* delay = zam("ZamDelay.vst3");
    ASSERT_TRUE(comp != nullptr && delay != nullptr);
    test::OwnerWindow owner;
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    ASSERT_TRUE(editor::openPluginEditor(0, 1, comp, nullptr));
    ASSERT_TRUE(editor::openPluginEditor(0, 2, delay, nullptr));
    // False hides the editor and keeps it, which is why two entries remain below. The first is
    // slot 1, the second slot 2.
    editor::closePluginEditor(0, 1, false);
    auto open = editor::openEditorsForTesting();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_FALSE(open[0].visible);
    EXPECT_TRUE(open[1].visible);

    // Hiding the owner hides both editors. Showing it again brings back only the delay's, since
    // the other had been hidden on its own.
    const struct { bool ownerVisible; bool comp; bool delay; } steps[] = {
        {false, false, false}, {true, false, true}};
    for (const auto& step : steps) {
        editor::setEditorHost(owner.id(), step.ownerVisible, EditorTheme{});
        open = editor::openEditorsForTesting();
        ASSERT_EQ(open.size(), 2u);
        EXPECT_EQ(open[0].visible, step.comp) << step.ownerVisible;
        EXPECT_EQ(open[1].visible, step.delay) << step.ownerVisible;
    }
    ASSERT_TRUE(editor::openPluginEditor(0, 1, comp, nullptr));  // an open shows the hidden one
    EXPECT_TRUE(editor::openEditorsForTesting()[0].visible);
    editor::setEditorHost(0, true, EditorTheme{});  // 0 keeps a live owner
    EXPECT_EQ(editor::openEditorsForTesting().size(), 2u);
    // Hiding, showing and changing the owner's visibility must not ask for a state save; that
    // belongs to real closing.
    EXPECT_TRUE(noticesSoFar().empty());
}

TEST_F(EditorWindowsTest, TheOwnersEndClosesEveryEditorWithOneNotice) {
    PluginBase* comp = zam("ZamComp.vst3");
    PluginBase* delay = zam("ZamDelay.vst3");
    ASSERT_TRUE(comp != nullptr && delay != nullptr);
    // Both rounds use the same two plug-ins, so the first round also shows that a lost owner
    // leaves them able to open again.
    for (const bool killProcess : {false, true}) {
        SCOPED_TRACE(killProcess ? "process killed" : "window destroyed");
        windowNotices.clear();
        test::OwnerWindow owner;
        editor::setEditorHost(owner.id(), true, EditorTheme{});
        ASSERT_TRUE(editor::openPluginEditor(2, 1, comp, nullptr));
        ASSERT_TRUE(editor::openPluginEditor(2, 2, delay, nullptr));
        // The X server removes the windows of a client that dies, so both ways end with the
        // owner's window gone.
        if (killProcess) owner.kill();
        else owner.command("destroy");
        // The watchdog looks once a second.
        EXPECT_TRUE(waitForEditors([] { return editor::openEditorsForTesting().empty(); }));
        const auto seen = noticesSoFar();
        // Two editors were open on cable 2, yet there is one notice, and it carries 0 for cable
        // and slot because it speaks for all of them.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, editor::StateSaveNoticeKind::OwnerGone);
        EXPECT_EQ(seen[0].cable, 0u);
        EXPECT_EQ(seen[0].slot, 0u);
        std::string error;
        EXPECT_FALSE(editor::openPluginEditor(2, 1, comp, &error));
        EXPECT_EQ(error, "editor host window is not available");
        EXPECT_EQ(noticesSoFar().size(), 1u);  // nothing left to close: no second notice
    }
}

TEST_F(EditorWindowsTest, ANewOwnerReownsEveryWindow) {
    PluginBase* comp = zam("ZamComp.vst3");
    ASSERT_NE(comp, nullptr);
    test::OwnerWindow first;
    test::OwnerWindow second(200, 150);
    editor::setEditorHost(first.id(), true, EditorTheme{});
    ASSERT_TRUE(editor::openPluginEditor(0, 1, comp, nullptr));
    // The handle is kept across the change of owner, so the later checks show that this very
    // window was given the new owner and was not replaced.
    const std::uintptr_t window = only().nativeWindow;
    EXPECT_TRUE(waitForEditors([&] { return transientFor(window) == first.id(); }));
    EXPECT_EQ(only().closeButtonDanger, EditorTheme{}.danger);
    EditorTheme theme;
    theme.bgApp = 0xFF203040u;
    theme.danger = 0xFF10A010u;
    editor::setEditorHost(second.id(), true, theme);
    EXPECT_TRUE(waitForEditors([&] { return transientFor(window) == second.id(); }));
    EXPECT_TRUE(only().visible);
    EXPECT_EQ(only().closeButtonDanger, theme.danger);  // the buttons were made again
    // For a person to look at: the screen with the owner and its editor.
    if (const char* shot = std::getenv("KOVA_EDITOR_SCREENSHOT")) {
        // Leaves the window time to repaint in the new theme before the screen is dumped.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        commandOutput("xwd -root -silent > " + std::string(shot) + ".xwd");
    }
}

// Every zam VST3 editor opens and draws: more than its background below the title bar.
TEST_F(EditorWindowsTest, EveryZamVst3EditorOpensAndDraws) {
    const auto paths = test::copyZamBundles(world);
    ASSERT_FALSE(paths.empty());
    test::OwnerWindow owner;
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string error;
        plugins.push_back(host.instantiateVst3(path, "", 48000.0, 512, &error));
        ASSERT_NE(plugins.back(), nullptr) << error;
        ASSERT_TRUE(editor::openPluginEditor(0, 1, plugins.back().get(), &error)) << error;
        const std::uintptr_t window = only().nativeWindow;
        int colours = 0;
        // The count is assigned inside the condition, so the message shows the last value seen.
        // Drawing may take a while after the window opens, hence the polling.
        EXPECT_TRUE(waitForEditors([&] { return (colours = test::XDisplay::shared().sampledColours(window, 40)) >= 3; }))
            << colours << " colours";
        // The editor is destroyed and not hidden, because the next bundle uses the same cable and
        // slot and the helper expects a single window.
        editor::closePluginEditor(0, 1, true);
    }
}

// An effect editor's close tells the engine its cable and slot, an instrument editor's its
// cable and the instrument slot.
TEST_F(EditorWindowsTest, TheDrawnCloseButtonClosesAndTellsTheEngine) {
    PluginBase* comp = zam("ZamComp.vst3");
    ASSERT_NE(comp, nullptr);
    test::TestClapModule module{world, "GuiInstrument"};
    ASSERT_TRUE(module.ok());
    // The switches are set before the instance is created, so it is an instrument with a gui from
    // the start.
    module.control().classes[0].instrument = 1;
    module.control().hasGui = 1;
    std::string error;
    std::unique_ptr<instruments::IInstrument> synth = createClapInstrument(module.path(), "", 48000.0, 2, &error);
    ASSERT_NE(synth, nullptr) << error;
    test::OwnerWindow owner;
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    // The way to open one editor, and the notice its close must send.
    struct Row {
        const char* name;
        std::function<bool()> open;
        editor::StateSaveNoticeKind kind;
        std::uint32_t cable, slot;
    };
    // 0xFFFFFFFF is the instrument slot, the same value that closing an instrument editor puts in
    // the call list.
    const Row rows[] = {
        {"effect", [&] { return editor::openPluginEditor(4, 9, comp, nullptr); }, editor::StateSaveNoticeKind::EffectEditorClosed,
         4, 9},
        {"instrument", [&] { return editor::openInstrumentEditor(6, synth.get(), nullptr); },
         editor::StateSaveNoticeKind::InstrumentEditorClosed, 6, 0xFFFFFFFFu},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared on the thread that appends, so that the row's count of one covers its own close
        // alone.
        host.callOnMessageThread([] { windowNotices.clear(); });
        ASSERT_TRUE(row.open());
        const std::uintptr_t window = only().nativeWindow;
        platform::RECT rect{};
        // The window manager moves it where the layer asked, in its own time.
        int placedX = -1, placedY = -1;
        // Keeps the last call that really moved this window; calls flagged as not moving carry no
        // usable position.
        for (const platform::WindowPosCall& c : platform::windowPosCallsForTesting())
            if (reinterpret_cast<std::uintptr_t>(c.window) == window && (c.flags & platform::SWP_NOMOVE) == 0)
                placedX = c.x, placedY = c.y;
        ASSERT_GE(placedX, 0);
        // The click below is worked out from this rectangle, so the window must have arrived
        // first. Otherwise the click would land where it used to be.
        ASSERT_TRUE(waitForEditors([&] {
            return platform::GetWindowRect(reinterpret_cast<platform::HWND>(window), &rect) != 0 && rect.left == placedX &&
                   rect.top == placedY;
        })) << rect.left << "," << rect.top << " wanted " << placedX << "," << placedY;
        // The pointer is parked in the corner first, so moving onto the button is real motion even
        // if the previous row left it at the same spot.
        ASSERT_TRUE(test::XDisplay::shared().xdotool({"mousemove", "0", "0"}));
        // The close button sits 38 pixels from the right edge, 32 wide, in the 34-pixel title bar.
        const int x = static_cast<int>(rect.right) - 38 + 16;
        const int y = static_cast<int>(rect.top) + 17;
        ASSERT_TRUE(test::XDisplay::shared().xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
        // Lets the editor handle the motion before the button press arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(test::XDisplay::shared().xdotool({"click", "1"}));
        EXPECT_TRUE(waitForEditors([] { return editor::openEditorsForTesting().empty(); }));
        const auto seen = noticesSoFar();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, row.kind);
        EXPECT_EQ(seen[0].cable, row.cable);
        EXPECT_EQ(seen[0].slot, row.slot);
    }
    // The instrument ends here, while its module and the host are still there.
    synth.reset();
}

// The window manager moves a managed window some time after it is asked; a toolkit that
// reads the place back at once would keep the old one. A move is done when the call returns.
TEST_F(EditorWindowsTest, AMoveOfAManagedWindowHasHappenedWhenTheCallReturns) {
    test::OwnerWindow owner(100, 100, 200, 200);
    // The platform layer's window handle is the X window id in pointer form, so the owner's id can
    // be cast to it.
    auto* window = reinterpret_cast<platform::HWND>(owner.id());
    platform::RECT rect{};
    // The window manager must have placed the window before the moves start, or its first
    // placement could be mistaken for one of them.
    ASSERT_TRUE(waitForEditors([&] { return platform::GetWindowRect(window, &rect) && rect.left >= 100; }));
    // Neighbouring targets are at least 600 pixels apart, far more than the 20 allowed below, so
    // an old position cannot pass for the new one.
    for (const int x : {900, 300, 1200, 40, 700}) {
        platform::RECT before{};
        ASSERT_TRUE(platform::GetWindowRect(window, &before));
        // The width and height of 0 are ignored because of SWP_NOSIZE.
        ASSERT_TRUE(platform::SetWindowPos(window, nullptr, x, 200, 0, 0,
                                           platform::SWP_NOSIZE | platform::SWP_NOZORDER | platform::SWP_NOACTIVATE));
        // Read at once and without polling on purpose: a wait here would hide a move that finishes
        // late.
        ASSERT_TRUE(platform::GetWindowRect(window, &rect));
        EXPECT_NE(rect.left, before.left) << "moved to " << x;
        // The tolerance leaves room for the window manager's frame around the window.
        EXPECT_LT(std::abs(static_cast<int>(rect.left) - x), 20) << "moved to " << x;
    }
}

TEST_F(EditorWindowsTest, TheFirstOpenIsCentredOnTheOwnersMonitorAndAReopenComesBack) {
    PluginBase* comp = zam("ZamComp.vst3");
    ASSERT_NE(comp, nullptr);
    // Two monitors side by side on the one virtual screen; the owner on the second.
    platform::setMonitorsForTesting(
        {{{0, 0, 700, 1000}, {0, 0, 700, 960}}, {{700, 0, 1600, 1000}, {700, 0, 1600, 960}}});
    // At 1000 the owner lies on the second monitor, which spans 700 to 1600, so an editor placed
    // there has its left edge at 700 or more.
    test::OwnerWindow owner(1000, 100, 200, 200);
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    ASSERT_TRUE(editor::openPluginEditor(0, 1, comp, nullptr));
    auto* window = reinterpret_cast<platform::HWND>(only().nativeWindow);
    platform::RECT rect{};
    ASSERT_TRUE(waitForEditors([&] { return platform::GetWindowRect(window, &rect) && rect.left >= 700; }))
        << rect.left << "," << rect.top;
    EXPECT_GE(rect.top, 0);

    // Destroying the editor stores its place under its cable and slot, which the reopening below
    // looks up.
    editor::closePluginEditor(0, 1, true);
    // With a single monitor the centre moves from 1150 to 800, so a freshly centred window would
    // be 350 pixels further left. An unchanged left edge therefore comes from the remembered
    // place.
    platform::setMonitorsForTesting({{{0, 0, 1600, 1000}, {0, 0, 1600, 960}}});
    ASSERT_TRUE(editor::openPluginEditor(0, 1, comp, nullptr));
    window = reinterpret_cast<platform::HWND>(only().nativeWindow);
    platform::RECT again{};
    EXPECT_TRUE(waitForEditors([&] { return platform::GetWindowRect(window, &again) && again.left == rect.left; }))
        << again.left << " vs " << rect.left;
}

// The remembered places are bounded: a new key past 256 empties the map, a known key never does.
TEST_F(EditorWindowsTest, RememberedPlacesAreForgottenAtThe257thNewKeyOnly) {
    PluginBase* comp = zam("ZamComp.vst3");
    ASSERT_NE(comp, nullptr);
    test::OwnerWindow owner(100, 100, 200, 200);
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    struct Row {
        const char* name;
        bool closedKeyKnown;  // the closed editor's key is among the 256 remembered
        std::size_t expectedSize;
    };
    // In the first row the closed key is one of the 256, so it is overwritten and the size stays
    // at 256. In the second it is the 257th: the map is emptied and then holds just this one.
    for (const Row& row : {Row{"known key", true, 256}, Row{"257th new key", false, 1}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(editor::openPluginEditor(0, 1, comp, nullptr));
        // The map is used on the message thread, so it is filled there. This happens after the
        // open, so that only the close acts on the prepared content.
        host.callOnMessageThread([&row] {
            editor::EditorHostState& s = editor::editorHostState();
            s.rememberedPositions.clear();
            if (row.closedKeyKnown) s.rememberedPositions[{0, 1}] = platform::RECT{0, 0, 10, 10};
            // Running until the size is 256 adds 255 or 256 entries, depending on the row. Cable 5
            // keeps them apart from the closed editor's key.
            for (std::uint32_t slot = 100; s.rememberedPositions.size() < 256; ++slot)
                s.rememberedPositions[{5, slot}] = platform::RECT{0, 0, 10, 10};
        });
        editor::closePluginEditor(0, 1, true);
        std::size_t size = 0;
        bool closedRemembered = false;
        host.callOnMessageThread([&] {
            const editor::EditorHostState& s = editor::editorHostState();
            size = s.rememberedPositions.size();
            const auto it = s.rememberedPositions.find({0, 1});
            // The prepared rectangles are 10 wide, so a greater width shows that the close wrote
            // the window's real place.
            closedRemembered = it != s.rememberedPositions.end() && it->second.right - it->second.left > 10;
        });
        EXPECT_EQ(size, row.expectedSize);
        EXPECT_TRUE(closedRemembered) << "the closed editor's own place is kept";
    }
}

TEST_F(EditorWindowsTest, AModuleWithoutAViewOrFaultingWhileMakingOneIsRefused) {
    namespace tv = sim::test_vst3;
    test::TestVst3Module module{world};
    ASSERT_TRUE(module.ok());
    std::string effectA;
    // The module offers several classes, so the effect is picked by name and its id is used to
    // load it.
    for (const HostedPluginDesc& d : host.describeVst3(module.path()))
        if (d.name == tv::kClassNames[tv::kEffectA]) effectA = d.classUid;
    ASSERT_FALSE(effectA.empty());
    std::string error;
    std::unique_ptr<PluginBase> effect = host.instantiateVst3(module.path(), effectA, 48000.0, 512, &error);
    ASSERT_NE(effect, nullptr) << error;
    std::unique_ptr<instruments::IInstrument> sine =
        host.instantiateVst3Instrument(module.path(), "", 48000.0, 512, 2, &error);
    ASSERT_NE(sine, nullptr) << error;
    test::OwnerWindow owner;
    editor::setEditorHost(owner.id(), true, EditorTheme{});

    EXPECT_FALSE(editor::openPluginEditor(0, 1, effect.get(), &error));
    EXPECT_EQ(error, "plugin has no editor");
    // A VST3 instrument whose controller makes no view: the view's own refusal text.
    EXPECT_FALSE(editor::openInstrumentEditor(0, sine.get(), &error));
    EXPECT_EQ(error, "plugin has no editor");
    // The crash is armed only after the plain refusal, so the same instance goes through both
    // outcomes.
    module.failIn(tv::kView, tv::Fault::Segfault, tv::kEffectA);
    EXPECT_FALSE(editor::openPluginEditor(0, 1, effect.get(), &error));
    EXPECT_EQ(error, "plugin editor crashed during creation");
    // One call came from the refusal and one from the crash, so the second attempt did reach the
    // plug-in again.
    EXPECT_GE(module.calls(tv::kView, tv::kEffectA), 2u);
    EXPECT_TRUE(editor::openEditorsForTesting().empty());
    // Both instances end on the message thread, before the module that was declared ahead of them.
    host.callOnMessageThread([&] {
        effect.reset();
        sine.reset();
    });
}

// Debian's zam CLAP modules bring DPF user interfaces, which need the host's own gui and
// timer services; the host serves neither, so their editors refuse to be made.
TEST_F(EditorWindowsTest, AZamClapEditorNeedsHostGuiServicesAndIsRefused) {
    const std::string path = test::copyZamClap(world, "ZamComp.clap");
    ASSERT_FALSE(path.empty());
    std::string error;
    std::unique_ptr<PluginBase> comp = createClapEffect(path, "", &error);
    ASSERT_NE(comp, nullptr) << error;
    test::OwnerWindow owner;
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    EXPECT_FALSE(editor::openPluginEditor(0, 1, comp.get(), &error));
    // This is the text for a gui that refuses to be created, not the "plugin has no editor" of a
    // module without one.
    EXPECT_EQ(error, "plugin editor creation failed");
    EXPECT_TRUE(editor::openEditorsForTesting().empty());
    comp.reset();
}

// The CLAP test module's gui: its own X window inside the host's child, with switches that
// refuse or crash each step of making it.
struct ClapEditorRow {
    // One setting of the module's switches and what opening an editor must then give. It starts
    // with the name shown in a failure.
    const char* name;
    std::function<void(test::TestClapModule&)> setUp;
    const char* error;  // "" when the editor opens
    int width, height;  // the child window's size when it opens
    // How often the gui's destroy has been called by the time the editor is closed or refused.
    std::uint32_t guiDestroys;
};

TEST_F(EditorWindowsTest, ClapEditorsOpenInAChildWindowOrSayWhyNot) {
    test::OwnerWindow owner;
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    // Returns a function that runs later, so the size is captured by value.
    const auto gui = [](std::uint32_t w, std::uint32_t h) {
        return [w, h](test::TestClapModule& m) {
            m.control().hasGui = 1;
            m.control().guiWidth = w;
            m.control().guiHeight = h;
        };
    };
    // Starts from the 300 x 200 gui and then changes it, so each refusal differs from the row that
    // opens by a single switch.
    const auto with = [gui](std::function<void(kova_tc_control&)> change) {
        return [gui, change](test::TestClapModule& m) {
            gui(300, 200)(m);
            change(m.control());
        };
    };
    // A size of 0 x 0, or a refusal to tell the size, falls back to 640 x 480 and still opens.
    // Once the gui has been created it is destroyed exactly once, even when it refuses its parent
    // or to show. When creating it is refused or crashes there is nothing to destroy, so the count
    // is 0.
    const ClapEditorRow rows[] = {
        {"no gui", [](test::TestClapModule&) {}, "plugin has no editor", 0, 0, 0},
        {"fixed size", gui(300, 200), "", 300, 200, 1},
        {"0 x 0", gui(0, 0), "", 640, 480, 1},
        {"size refused", with([](kova_tc_control& c) { c.refuseGuiSize = 1; }), "", 640, 480, 1},
        {"create refused", with([](kova_tc_control& c) { c.refuseGuiCreate = 1; }), "plugin editor creation failed", 0, 0, 0},
        {"set_parent refused", with([](kova_tc_control& c) { c.refuseSetParent = 1; }),
         "plugin editor refused the host window", 0, 0, 1},
        {"show refused", with([](kova_tc_control& c) { c.refuseShow = 1; }), "plugin editor refused the host window", 0, 0, 1},
        {"create crashes",
         [gui](test::TestClapModule& m) {
             gui(300, 200)(m);
             m.crashIn(KOVA_TC_GUI_CREATE);
         },
         "plugin editor crashed during creation", 0, 0, 0},
    };
    int index = 0;
    for (const ClapEditorRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a module with a name of its own, so switches and call counts do not carry
        // over.
        test::TestClapModule module{world, "GuiEditor" + std::to_string(index++)};
        ASSERT_TRUE(module.ok());
        // The switches are set before the plug-in instance is created from the module.
        row.setUp(module);
        std::string error;
        std::unique_ptr<PluginBase> effect = createClapEffect(module.path(), "", &error);
        ASSERT_NE(effect, nullptr) << error;
        const bool opened = editor::openPluginEditor(0, 1, effect.get(), &error);
        // An empty error text in the row means that the editor must open.
        EXPECT_EQ(opened, row.error[0] == '\0') << error;
        if (opened) {
            const editor::EditorWindowInfo info = only();
            platform::RECT rect{};
            // Measures the child window made for the plug-in, not the outer window with its title
            // bar.
            ASSERT_TRUE(platform::GetWindowRect(reinterpret_cast<platform::HWND>(info.clapHostWindow), &rect));
            EXPECT_EQ(rect.right - rect.left, row.width);
            EXPECT_EQ(rect.bottom - rect.top, row.height);
            EXPECT_TRUE(waitForEditors([&] { return childWindowCount(info.clapHostWindow) == 1; })) << "the plug-in's window";
            EXPECT_EQ(module.control().guiParent, info.clapHostWindow);
            editor::closePluginEditor(0, 1, true);
            // The record was copied before the close, so the id can still be asked for.
            EXPECT_EQ(childWindowCount(info.clapHostWindow), -1) << "the child window is gone";
        } else {
            EXPECT_EQ(error, row.error);
            EXPECT_TRUE(editor::openEditorsForTesting().empty());
            // The plug-in learns the child window only when it is given its parent, so rows that
            // stop earlier have no id to look up.
            if (module.control().guiParent != 0) {
                EXPECT_EQ(childWindowCount(module.control().guiParent), -1) << "the refused child window is gone";
            }
        }
        // Counted before the effect is destroyed, so the call belongs to the editor's closing or
        // refusal and not to the plug-in's end.
        EXPECT_EQ(module.calls(KOVA_TC_GUI_DESTROY), row.guiDestroys);
        EXPECT_EQ(module.control().guiWindow, 0u) << "no plug-in window is left";
        effect.reset();
    }
}

// A gui that later refuses to show fails for good: the window hides then, and the gui is
// never called again, not even to be destroyed.
TEST_F(EditorWindowsTest, AClapGuiThatRefusesToShowLaterIsFailedForGood) {
    test::OwnerWindow owner;
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    test::TestClapModule module{world, "GuiLaterRefused"};
    ASSERT_TRUE(module.ok());
    module.control().hasGui = 1;
    module.control().guiWidth = 320;
    module.control().guiHeight = 240;
    std::string error;
    std::unique_ptr<PluginBase> effect = createClapEffect(module.path(), "", &error);
    ASSERT_NE(effect, nullptr) << error;
    ASSERT_TRUE(editor::openPluginEditor(0, 1, effect.get(), &error)) << error;
    // Hiding the owner must reach the gui as a hide call, not just the window around it.
    editor::setEditorHost(owner.id(), false, EditorTheme{});
    EXPECT_GE(module.calls(KOVA_TC_GUI_HIDE), 1u);
    EXPECT_FALSE(only().visible);

    // The refusal is switched on only now, because at the opening it would have made the open
    // itself fail.
    module.control().refuseShow = 1;
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    EXPECT_TRUE(only().clapGuiFailed);
    // The owner is visible again, so it is the failed gui that keeps the window hidden here.
    EXPECT_FALSE(only().visible);
    // The counts are taken after the failure. Another hide and show of the owner must leave both
    // as they are.
    const std::uint32_t shows = module.calls(KOVA_TC_GUI_SHOW);
    const std::uint32_t hides = module.calls(KOVA_TC_GUI_HIDE);
    editor::setEditorHost(owner.id(), false, EditorTheme{});
    editor::setEditorHost(owner.id(), true, EditorTheme{});
    EXPECT_EQ(module.calls(KOVA_TC_GUI_SHOW), shows);
    EXPECT_EQ(module.calls(KOVA_TC_GUI_HIDE), hides);
    EXPECT_TRUE(only().visible) << "the window itself still follows the owner";
    editor::closePluginEditor(0, 1, true);
    // A working gui is destroyed once when its editor closes; a failed one is left alone, so the
    // count stays at 0.
    EXPECT_EQ(module.calls(KOVA_TC_GUI_DESTROY), 0u);
    effect.reset();
}

}  // namespace
}  // namespace kova
