/*
 * Checks which reason the editor layer gives when it refuses to open an editor, and what it does
 * while no JUCE host is running. Fake hosted plug-ins and the built-in synth stand in for real
 * ones, so no window appears. The editor layer's state, its call list and the notices here are
 * shared by the whole process, so they are cleared before each test, and the editor state again
 * after it. The host starts out stopped, and a test that needs it starts it itself.
 */
#include "engine/hosting/editors/editor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/hosting/instruments/builtin_synth.h"
#include "tests/support/fake_plugins.h"
#include "engine/hosting/hosts/juce_host.h"

namespace kova {
namespace {

struct Notice {
    editor::StateSaveNoticeKind kind;
    std::uint32_t cable;
    std::uint32_t slot;
};

std::vector<Notice> notices;

// The context must come back as the address of the list, the value registered with the callback.
void recordNotice(void* context, editor::StateSaveNoticeKind kind, std::uint32_t cable, std::uint32_t slot) {
    EXPECT_EQ(context, &notices);
    notices.push_back({kind, cable, slot});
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
        // The notifier is cleared before the host is stopped, while a started host is still there
        // to take the change.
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
    // The host is down here as well, yet the error names the missing slot: a null plug-in is
    // refused before the host is looked at.
    EXPECT_FALSE(editor::openPluginEditor(0, 1, nullptr, &error));
    EXPECT_EQ(error, "slot not found");
    EXPECT_FALSE(editor::openInstrumentEditor(0, nullptr, &error));
    EXPECT_EQ(error, "no instrument");
    // With a plug-in present, the stopped host is the next reason, ahead of the question whether
    // it has an editor at all.
    EXPECT_FALSE(editor::openPluginEditor(0, 1, &hosted, &error));
    EXPECT_EQ(error, "plugin host not running");
    EXPECT_FALSE(editor::openInstrumentEditor(0, &hostedSynth, &error));
    EXPECT_EQ(error, "plugin host not running");

    // Editors come only from hosted JUCE instances; these stand-ins have none.
    ASSERT_TRUE(JuceHost::instance().start());
    // The same error string serves every call, so each refusal has to replace the text of the one
    // before.
    EXPECT_FALSE(editor::openInstrumentEditor(0, &synth, &error));
    EXPECT_EQ(error, "instrument has no editor");
    EXPECT_FALSE(editor::openInstrumentEditor(0, &hostedSynth, &error));
    EXPECT_EQ(error, "instrument has no editor");
    EXPECT_FALSE(editor::openPluginEditor(0, 1, &hosted, &error));
    EXPECT_EQ(error, "plugin has no editor");
    EXPECT_TRUE(editor::openEditorsForTesting().empty());
}

TEST_F(EditorTest, WithoutAHostClosingDoesNothingButTheCallsAreRecorded) {
    editor::setStateSaveNotifier(&notices, recordNotice);  // not stored: no host
    // The instrument slot is the largest 32-bit value, which the call list shows as 4294967295,
    // and true shows as "destroy".
    editor::closePluginEditor(2, editor::kInstrumentEditorSlot, true);
    editor::closeAllPluginEditors();
    const std::vector<std::string> expected = {"setStateSaveNotifier", "closePluginEditor 2 4294967295 destroy",
                                               "closeAllPluginEditors"};
    // The list holds the calls in order even though none of them had a host to act on.
    EXPECT_EQ(editor::editorCallsForTesting(), expected);
    EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace kova
