/*
 * Runs HotkeyManager against an X display, with xdotool typing the keys, and checks which presses
 * are reported, which bindings fail and what is released when bindings are replaced. The fixture
 * collects the onHotkey calls; play sends a key sequence followed by a sentinel hotkey and pumps
 * messages until the sentinel is reported, so a missing report shows without guessing a delay.
 * Ordinary bindings are registered combinations, while push-to-talk goes through a keyboard hook
 * and reports both press and release. Failures are provoked by a second client holding a key or by
 * switches in the platform layer.
 */
#include "app/shell/hotkeys/hotkey_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/tests/message_thread.h"
#include "kova/platform/windows/windowing.h"
#include "tests/support/sim_world.h"
#include "tests/support/x_display.h"

namespace {

namespace p = kova::platform;

struct Report {
    std::string id;
    bool down;
    bool onMessageThread;
    // The thread is left out of the comparison; play checks it separately for the reports it
    // returns.
    bool operator==(const Report& other) const { return id == other.id && down == other.down; }
};

std::ostream& operator<<(std::ostream& out, const Report& r) { return out << r.id << (r.down ? " down" : " up"); }

// A manager on the test's message thread and its reports; a sentinel hotkey (ctrl+alt+s)
// marks the end of an input sequence, since X delivers one client's input in order.
class HotkeyManagerTest : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok());
        manager = std::make_unique<HotkeyManager>();
        manager->onHotkey = [this](const juce::String& id, bool down) {
            reports.push_back({id.toStdString(), down, juce::MessageManager::existsAndIsCurrentThread()});
        };
    }
    void TearDown() override {
        // The manager goes first, while the message thread still exists. The two switches are not
        // part of the fixture, so they are put back here for the next test.
        manager.reset();
        p::setMessageWindowsFail(false);
        p::setKeyboardHooksFail(false);
    }

    static HotkeyBinding binding(const char* id, const char* combo, bool pushToTalk = false, bool enabled = true) {
        return HotkeyBinding{id, combo, pushToTalk, enabled};
    }

    // Plays an xdotool sequence, then the sentinel, and waits until the sentinel came back.
    std::vector<Report> play(const std::vector<std::string>& args) {
        reports.clear();
        if (!args.empty()) {
            EXPECT_TRUE(display.xdotool(args));
        }
        EXPECT_TRUE(display.xdotool({"key", "ctrl+alt+s"}));
        EXPECT_TRUE(messages.runUntil([this] { return !reports.empty() && reports.back().id == "sentinel"; }, 20000));
        std::vector<Report> seen(reports.begin(), reports.end());
        if (!seen.empty() && seen.back().id == "sentinel") seen.pop_back();
        for (const auto& r : seen) EXPECT_TRUE(r.onMessageThread) << r;
        return seen;
    }

    kova::test::MessageThread messages;
    kova::test::XDisplay& display = kova::test::XDisplay::shared();
    std::unique_ptr<HotkeyManager> manager;
    std::vector<Report> reports;
};

const HotkeyBinding kSentinel{"sentinel", "Ctrl+Alt+S", false, true};

// X matches a grab against the exact modifier state, and the lock keys count as modifiers, so one
// hotkey needs a grab for each lock state. The same exactness keeps Ctrl+K and Ctrl+Alt+Shift+K
// from matching.
TEST_F(HotkeyManagerTest, APressIsReportedOnTheMessageThreadWhateverTheLocks) {
    EXPECT_TRUE(manager->setHotkeys({binding("toggle-kova", "Ctrl+Shift+K"), kSentinel}).isEmpty());
    EXPECT_EQ(play({"key", "ctrl+shift+k"}), (std::vector<Report>{{"toggle-kova", true, true}}));
    // Num Lock and Caps Lock on: the lock variants of the grab.
    ASSERT_TRUE(display.xdotool({"key", "Num_Lock"}));
    EXPECT_EQ(play({"key", "ctrl+shift+k"}), (std::vector<Report>{{"toggle-kova", true, true}}));
    ASSERT_TRUE(display.xdotool({"key", "Caps_Lock"}));
    EXPECT_EQ(play({"key", "ctrl+shift+k"}), (std::vector<Report>{{"toggle-kova", true, true}}));
    // The display is shared between tests, so both locks are toggled back off.
    ASSERT_TRUE(display.xdotool({"key", "Num_Lock", "Caps_Lock"}));
    // Other modifiers are another combination.
    EXPECT_TRUE(play({"key", "ctrl+k", "ctrl+alt+shift+k", "k"}).empty());
}

TEST_F(HotkeyManagerTest, AHeldKeyReportsOnePress) {
    manager->setHotkeys({binding("mute-mic", "Ctrl+M"), kSentinel});
    // Held past the auto-repeat delay.
    EXPECT_EQ(play({"keydown", "ctrl+m", "sleep", "1.5", "keyup", "ctrl+m"}),
              (std::vector<Report>{{"mute-mic", true, true}}));
}

TEST_F(HotkeyManagerTest, KeysTheDisplayLacksAreGivenKeyCodes) {
    EXPECT_TRUE(manager->setHotkeys({binding("f13", "F13"), binding("f24", "Shift+F24"), kSentinel}).isEmpty());
    EXPECT_EQ(play({"key", "F13", "shift+F24"}), (std::vector<Report>{{"f13", true, true}, {"f24", true, true}}));
}

TEST_F(HotkeyManagerTest, ACombinationAnotherClientHoldsFailsAloneAndTheNumbersStayConsecutive) {
    kova::test::ChildOptions options;
    options.env["DISPLAY"] = display.name();
    // The child keeps its grab until its stdin is closed, which the test does itself further down.
    options.closeStdin = false;
    kova::test::Child holder(world, kova::test::simTool("x_grab_key"), {"k", "ctrl", "shift"}, options);
    ASSERT_TRUE(holder.waitForOutput("grabbed", 10000)) << holder.output();

    const auto failed = manager->setHotkeys(
        {binding("first", "Ctrl+Shift+J"), binding("held", "Ctrl+Shift+K"), binding("third", "Ctrl+Shift+L"), kSentinel});
    EXPECT_EQ(failed, juce::StringArray("held"));
    EXPECT_EQ(manager->getLastFailed(), juce::StringArray("held"));
    // A failed binding uses up no number, so "third" gets 2, not 3.
    const std::vector<std::pair<juce::uint32, juce::String>> numbers = {{1, "first"}, {2, "third"}, {3, "sentinel"}};
    EXPECT_EQ(manager->getRegistered(), numbers);
    EXPECT_EQ(play({"key", "ctrl+shift+j", "ctrl+shift+l"}), (std::vector<Report>{{"first", true, true}, {"third", true, true}}));
    // The lock variants the failed registration did get were let go: another client can have them.
    for (const char* locks : {"numlock", "capslock"}) {
        kova::test::Child variant(world, kova::test::simTool("x_grab_key"), {"k", "ctrl", "shift", locks}, options);
        EXPECT_TRUE(variant.waitForOutput("grabbed", 10000)) << locks << ": " << variant.output();
        variant.closeStdin();
        variant.wait(10000);
    }
    holder.closeStdin();
    holder.wait(10000);

    // With the other client gone the combination can be had, and no partial grab was left.
    EXPECT_TRUE(manager->setHotkeys({binding("held", "Ctrl+Shift+K"), kSentinel}).isEmpty());
    EXPECT_EQ(play({"key", "ctrl+shift+k"}), (std::vector<Report>{{"held", true, true}}));
}

// A disabled or empty binding is neither registered nor reported as failed; "bad" fails because
// its key name is unknown. That leaves the sentinel as the one registration.
TEST_F(HotkeyManagerTest, DisabledEmptyAndInvalidBindings) {
    const auto failed = manager->setHotkeys({binding("off", "Ctrl+Shift+K", false, false), binding("empty", ""),
                                             binding("bad", "Ctrl+PageUp"), binding("ptt-off", "F9", true, false),
                                             kSentinel});
    EXPECT_EQ(failed, juce::StringArray("bad"));
    EXPECT_EQ(manager->getRegistered().size(), 1u);
    EXPECT_TRUE(play({"key", "ctrl+shift+k", "F9"}).empty());
}

// Each setHotkeys call replaces the whole set, so the sentinel has to be passed again too.
TEST_F(HotkeyManagerTest, ReplacingTheBindingsReleasesTheOldOnes) {
    manager->setHotkeys({binding("old", "Ctrl+Shift+K"), kSentinel});
    manager->setHotkeys({binding("new", "Ctrl+Shift+J"), kSentinel});
    EXPECT_EQ(play({"key", "ctrl+shift+k", "ctrl+shift+j"}), (std::vector<Report>{{"new", true, true}}));
    manager->unregisterAll();
    EXPECT_TRUE(manager->getRegistered().empty());
}

TEST_F(HotkeyManagerTest, WithoutAMessageWindowEveryEnabledBindingFails) {
    manager.reset();
    // The fixture's manager was built before this switch was set, so the test needs a new one,
    // built while window creation fails.
    p::setMessageWindowsFail(true);
    HotkeyManager windowless;
    EXPECT_FALSE(windowless.hasMessageWindow());
    const auto failed = windowless.setHotkeys({binding("a", "Ctrl+K"), binding("b", "nonsense"), binding("c", "", false),
                                               binding("d", "Ctrl+J", false, false), binding("ptt", "F9", true)});
    // The failed ids keep the order of the bindings. The empty "c" and the disabled "d" are left
    // out even here.
    EXPECT_EQ(failed, juce::StringArray("a", "b", "ptt"));
}

// One key sequence and the reports it must give; the name becomes part of the test's name.
struct PushToTalkRow {
    const char* name;
    std::vector<std::string> sequence;
    std::vector<Report> expected;
};

class PushToTalkTest : public HotkeyManagerTest, public ::testing::WithParamInterface<PushToTalkRow> {};

TEST_P(PushToTalkTest, SequenceGivesItsEvents) {
    const auto failed = manager->setHotkeys({binding("talk", "Ctrl+F9", true), kSentinel});
    EXPECT_TRUE(failed.isEmpty()) << failed.joinIntoString(",");
    EXPECT_EQ(play(GetParam().sequence), GetParam().expected);
}

// Push-to-talk reports carry this fixed id, not the id of the binding, which is "talk" in the
// tests.
const Report kDown{"push-to-talk", true, true};
const Report kUp{"push-to-talk", false, true};

// Unlike a registered hotkey, push-to-talk also starts with extra modifiers held. Letting go of
// Ctrl before F9 still gives exactly one release, and auto-repeat adds no second press.
INSTANTIATE_TEST_SUITE_P(Rows, PushToTalkTest, ::testing::Values(
    PushToTalkRow{"PressAndRelease", {"keydown", "ctrl", "keydown", "F9", "keyup", "F9", "keyup", "ctrl"}, {kDown, kUp}},
    PushToTalkRow{"WithoutTheModifier", {"keydown", "F9", "keyup", "F9"}, {}},
    PushToTalkRow{"WithOtherModifiersToo", {"keydown", "ctrl+shift+F9", "keyup", "ctrl+shift+F9"}, {kDown, kUp}},
    PushToTalkRow{"ReleasedAfterTheModifier", {"keydown", "ctrl", "keydown", "F9", "keyup", "ctrl", "keyup", "F9"}, {kDown, kUp}},
    PushToTalkRow{"HeldThroughAutoRepeat", {"keydown", "ctrl+F9", "sleep", "1.5", "keyup", "ctrl+F9"}, {kDown, kUp}},
    PushToTalkRow{"OtherKeys", {"key", "ctrl+F8", "ctrl+F10", "ctrl+9"}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(HotkeyManagerTest, ReplacingTheBindingsWhileTalkingReportsTheReleaseFirst) {
    manager->setHotkeys({binding("talk", "Ctrl+F9", true), kSentinel});
    reports.clear();
    ASSERT_TRUE(display.xdotool({"keydown", "ctrl+F9"}));
    // The press has to be reported before the bindings are replaced, or there would be no talking
    // to end. play is no help here, as it would wait for the sentinel with the key still held.
    ASSERT_TRUE(messages.runUntil([this] { return !reports.empty(); }, 20000));
    EXPECT_EQ(reports, (std::vector<Report>{kDown}));
    manager->setHotkeys({binding("other", "Ctrl+Shift+K"), kSentinel});
    // No messages are pumped in between, so the release must be reported from within setHotkeys
    // itself. Without it the listener would go on believing the key is held.
    EXPECT_EQ(reports, (std::vector<Report>{kDown, kUp}));
    // The key's release after that is not reported.
    EXPECT_TRUE(play({"keyup", "ctrl+F9"}).empty());
}

// Both bindings are accepted without a failure, but F9 gives nothing and F10 gives the one press
// and release.
TEST_F(HotkeyManagerTest, OfTwoPushToTalkBindingsTheLaterIsWatched) {
    const auto failed = manager->setHotkeys({binding("talk-a", "Ctrl+F9", true), binding("talk-b", "Ctrl+F10", true), kSentinel});
    EXPECT_TRUE(failed.isEmpty());
    EXPECT_EQ(play({"key", "ctrl+F9", "ctrl+F10"}), (std::vector<Report>{kDown, kUp}));
}

// The hook serves push-to-talk alone, so its failure leaves the registered "toggle" and the
// sentinel working.
TEST_F(HotkeyManagerTest, AHookThatCannotBeInstalledFailsThePushToTalkBinding) {
    p::setKeyboardHooksFail(true);
    const auto failed = manager->setHotkeys({binding("talk", "Ctrl+F9", true), binding("toggle", "Ctrl+Shift+K"), kSentinel});
    EXPECT_EQ(failed, juce::StringArray("talk"));
    EXPECT_EQ(play({"key", "ctrl+F9", "ctrl+shift+k"}), (std::vector<Report>{{"toggle", true, true}}));
}

}  // namespace
