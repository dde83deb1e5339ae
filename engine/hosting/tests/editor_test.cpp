#include "engine/hosting/editor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/hosting/builtin_synth.h"
#include "tests/support/fake_plugins.h"
#include "engine/hosting/juce_host.h"

namespace kova {
namespace {

struct Notice {
    editor::StateSaveNoticeKind kind;
    std::uint32_t cable;
    std::uint32_t slot;
    bool onMessageThread;
};

std::vector<Notice> notices;
std::thread::id editorTestMessageThread;

// The message thread's id, by a hop from this thread.
std::thread::id hopThreadId() {
    std::thread::id id;
    JuceHost::instance().callOnMessageThread([&id] { id = std::this_thread::get_id(); });
    return id;
}

void recordNotice(void* context, editor::StateSaveNoticeKind kind, std::uint32_t cable, std::uint32_t slot) {
    EXPECT_EQ(context, &notices);
    notices.push_back({kind, cable, slot, std::this_thread::get_id() == editorTestMessageThread});
}

class EditorTest : public ::testing::Test {
protected:
    EditorTest() {
        hostedClass.format = "vst3";
        hostedClass.modulePath = "C:/Plugins/Echo.vst3";
        hostedClass.classUid = "vst3:echo";
        hostedClass.name = "Echo";
        editor::resetEditorsForTesting();
        notices.clear();
    }
    void TearDown() override {
        editor::clearStateSaveNotifier();
        JuceHost::instance().stop();
        editor::resetEditorsForTesting();
    }
    FakePluginClass hostedClass;
};

TEST_F(EditorTest, RefusalsNameWhatIsMissing) {
    FakeHostedEffect hosted(hostedClass);
    FakePluginClass hostedSynthClass = hostedClass;
    FakeHostedInstrument hostedSynth(hostedSynthClass);
    instruments::BuiltinSynth synth;
    std::string error;
    EXPECT_FALSE(editor::openPluginEditor(0, 1, nullptr, &error));
    EXPECT_EQ(error, "slot not found");
    EXPECT_FALSE(editor::openInstrumentEditor(0, nullptr, &error));
    EXPECT_EQ(error, "no instrument");
    EXPECT_FALSE(editor::openPluginEditor(0, 1, &hosted, &error));
    EXPECT_EQ(error, "plugin host not running");
    EXPECT_FALSE(editor::openInstrumentEditor(0, &hostedSynth, &error));
    EXPECT_EQ(error, "plugin host not running");

    ASSERT_TRUE(JuceHost::instance().start());
    EXPECT_FALSE(editor::openInstrumentEditor(0, &synth, &error));
    EXPECT_EQ(error, "instrument has no editor");
    EXPECT_TRUE(editor::openInstrumentEditor(0, &hostedSynth, &error));
    EXPECT_TRUE(editor::openPluginEditor(0, 1, &hosted, nullptr));
    EXPECT_EQ(editor::openEditorsForTesting().size(), 2u);
}

TEST_F(EditorTest, CloseHidesOrDestroysAndUserClosesNotifyOnTheMessageThread) {
    FakeHostedEffect hosted(hostedClass);
    FakeHostedInstrument hostedSynth(hostedClass);
    ASSERT_TRUE(JuceHost::instance().start());
    editorTestMessageThread = hopThreadId();
    editor::setStateSaveNotifier(&notices, recordNotice);
    ASSERT_TRUE(editor::openPluginEditor(3, 7, &hosted, nullptr));
    ASSERT_TRUE(editor::openInstrumentEditor(3, &hostedSynth, nullptr));

    editor::closePluginEditor(3, 7, false);
    auto open = editor::openEditorsForTesting();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_FALSE(open[0].visible);
    ASSERT_TRUE(editor::openPluginEditor(3, 7, &hosted, nullptr));  // shown again
    EXPECT_TRUE(editor::openEditorsForTesting()[0].visible);

    editor::userClosesEditorForTesting(3, 7);
    editor::userClosesEditorForTesting(3, editor::kInstrumentEditorSlot);
    editor::userClosesEditorForTesting(3, 7);  // gone already: no notice
    EXPECT_TRUE(editor::openEditorsForTesting().empty());
    ASSERT_TRUE(editor::openPluginEditor(5, 1, &hosted, nullptr));
    editor::ownerGoneForTesting();
    EXPECT_TRUE(editor::openEditorsForTesting().empty());

    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].kind, editor::StateSaveNoticeKind::EffectEditorClosed);
    EXPECT_EQ(notices[0].slot, 7u);
    EXPECT_EQ(notices[1].kind, editor::StateSaveNoticeKind::InstrumentEditorClosed);
    EXPECT_EQ(notices[1].slot, editor::kInstrumentEditorSlot);
    EXPECT_EQ(notices[2].kind, editor::StateSaveNoticeKind::OwnerGone);
    for (const Notice& n : notices) EXPECT_TRUE(n.onMessageThread);

    editor::clearStateSaveNotifier();
    ASSERT_TRUE(editor::openPluginEditor(3, 7, &hosted, nullptr));
    editor::userClosesEditorForTesting(3, 7);
    EXPECT_EQ(notices.size(), 3u);
}

TEST_F(EditorTest, WithoutAHostClosingDoesNothingButTheCallsAreRecorded) {
    editor::setStateSaveNotifier(&notices, recordNotice);  // not stored: no host
    editor::closePluginEditor(2, editor::kInstrumentEditorSlot, true);
    editor::closeAllPluginEditors();
    const std::vector<std::string> expected = {"setStateSaveNotifier", "closePluginEditor 2 4294967295 destroy",
                                               "closeAllPluginEditors"};
    EXPECT_EQ(editor::editorCallsForTesting(), expected);
    ASSERT_TRUE(JuceHost::instance().start());
    FakeHostedEffect hosted(hostedClass);
    ASSERT_TRUE(editor::openPluginEditor(1, 1, &hosted, nullptr));
    editor::userClosesEditorForTesting(1, 1);
    EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace kova
