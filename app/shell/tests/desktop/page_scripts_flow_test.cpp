// The page scripts in the real view: what the page may and may not do as a browser tab would.
#include "window_program_flow.h"

namespace {

using kova::web::testing::controlEvaluate;
using kova::web::testing::controlRequest;
using kova::web::testing::pumpUntil;

// Checks the page scripts by dispatching synthetic DOM events in the running view and reading back
// whether they were prevented, and by inspecting the document those scripts altered. Each test
// gets a freshly launched program whose first page load has already finished. That load leaves one
// "finished" line in the output, so tests that cause another load of the application page wait for
// a count of two. Script results come back as JSON text, which is why expected strings carry their
// own quotes.
class PageScriptsFlow : public kova::test::WindowProgramFlow {
protected:
    void SetUp() override {
        install("kova_web_view_window");
        launch("");
        ASSERT_TRUE(waitFor("[window] finished juce://juce.backend/ uiAlive=1")) << window->output();
    }
    // TearDown also runs after a SetUp that failed, when there may be no window to close.
    void TearDown() override {
        if (window)
            window->closeStdin(), window->wait(30000);
    }
    // Dispatches a synthetic keydown and answers whether the page scripts prevented it.
    bool keyPrevented(const std::string& key, bool ctrl, bool shift, bool alt, bool meta) {
        // JSON quoting turns the key into a valid script literal whatever characters it holds. The
        // event must be cancelable, or preventDefault would have no effect and each row would read
        // as passed through. It must bubble so that listeners above the body see it. Dispatch is
        // synchronous, so defaultPrevented is final when it returns.
        const std::string script = "(() => { const e = new KeyboardEvent('keydown', {key: " + juce::JSON::toString(juce::String(key)).toStdString() +
                                   ", ctrlKey: " + (ctrl ? "true" : "false") + ", shiftKey: " + (shift ? "true" : "false") +
                                   ", altKey: " + (alt ? "true" : "false") + ", metaKey: " + (meta ? "true" : "false") +
                                   ", cancelable: true, bubbles: true}); document.body.dispatchEvent(e); return e.defaultPrevented; })()";
        return json(script) == "true";
    }
};

TEST_F(PageScriptsFlow, BrowserAcceleratorsAreSuppressedAndEditingKeysPass) {
    struct Row {
        const char* key;
        bool ctrl, shift, alt, meta, prevented;
    };
    const Row rows[] = {
        {"F3", 0, 0, 0, 0, 1},       {"F5", 0, 0, 0, 0, 1},     {"F7", 0, 0, 0, 0, 1},     {"F11", 0, 0, 0, 0, 1},
        {"F12", 0, 0, 0, 0, 1},      {"F1", 0, 0, 0, 0, 0},     {"F5", 1, 0, 0, 0, 1},
        {"ArrowLeft", 0, 0, 1, 0, 1}, {"ArrowRight", 0, 0, 1, 0, 1}, {"Home", 0, 0, 1, 0, 1}, {"ArrowLeft", 0, 0, 0, 0, 0},
        {"ArrowUp", 0, 0, 1, 0, 0},  {"I", 1, 1, 0, 0, 1},     {"J", 1, 1, 0, 0, 1},     {"C", 1, 1, 0, 0, 1},
        {"N", 1, 1, 0, 0, 1},        {"T", 1, 1, 0, 0, 1},     {"W", 1, 1, 0, 0, 1},     {"P", 1, 1, 0, 0, 1},
        {"R", 1, 1, 0, 0, 1},        {"Delete", 1, 1, 0, 0, 1}, {"K", 1, 1, 0, 0, 0},    {"I", 0, 0, 0, 1, 0},
        {"i", 0, 1, 0, 1, 1},        {"r", 1, 0, 0, 0, 1},     {"R", 1, 0, 0, 0, 1},     {"p", 1, 0, 0, 0, 1},
        {"f", 1, 0, 0, 0, 1},        {"s", 1, 0, 0, 0, 1},     {"g", 1, 0, 0, 0, 1},     {"u", 1, 0, 0, 0, 1},
        {"j", 1, 0, 0, 0, 1},        {"o", 1, 0, 0, 0, 1},     {"d", 1, 0, 0, 0, 1},     {"h", 1, 0, 0, 0, 1},
        {"n", 1, 0, 0, 0, 1},        {"t", 1, 0, 0, 0, 1},     {"w", 1, 0, 0, 0, 1},     {"r", 0, 0, 0, 1, 1},
        {"+", 1, 0, 0, 0, 1},        {"-", 1, 0, 0, 0, 1},     {"=", 1, 0, 0, 0, 1},     {"0", 1, 0, 0, 0, 1},
        {"c", 1, 0, 0, 0, 0},        {"x", 1, 0, 0, 0, 0},     {"v", 1, 0, 0, 0, 0},     {"z", 1, 0, 0, 0, 0},
        {"y", 1, 0, 0, 0, 0},        {"a", 1, 0, 0, 0, 0},     {"c", 0, 0, 0, 1, 0},     {"r", 0, 0, 0, 0, 0},
        {"1", 1, 0, 0, 0, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(keyPrevented(row.key, row.ctrl, row.shift, row.alt, row.meta), row.prevented)
            << row.key << " ctrl=" << row.ctrl << " shift=" << row.shift << " alt=" << row.alt << " meta=" << row.meta;
}

TEST_F(PageScriptsFlow, WheelMenusDragsAndHistoryButtons) {
    EXPECT_EQ(json("(() => { const e = new WheelEvent('wheel', {ctrlKey: true, deltaY: 5, cancelable: true, bubbles: true});"
                   " document.body.dispatchEvent(e); return e.defaultPrevented; })()"), "true");
    // Without Ctrl the wheel is ordinary scrolling and has to keep working.
    EXPECT_EQ(json("(() => { const e = new WheelEvent('wheel', {deltaY: 5, cancelable: true, bubbles: true});"
                   " document.body.dispatchEvent(e); return e.defaultPrevented; })()"), "false");

    const std::string menu = "(() => { const e = new MouseEvent('contextmenu', {cancelable: true, bubbles: true, clientX: 7});"
                             " document.body.dispatchEvent(e); return e.defaultPrevented; })()";
    EXPECT_EQ(json(menu), "true");
    // The page can permit the native menu through this predicate. It matches the clientX of 7 in
    // the event above, so the same script now gives the opposite answer. The closing 0 keeps the
    // function from being the script's result.
    controlEvaluate("window.__kovaAllowNativeMenu = e => e.clientX === 7; 0");
    EXPECT_EQ(json(menu), "false");

    // Drags: external types refused, the page's own type passes.
    const auto drag = [&](const std::string& type, const std::string& name) {
        // Answers the pair of defaultPrevented and dropEffect. Cancelling a dragover normally
        // accepts the drop, so a refusal needs the effect "none" as well.
        return json("(() => { const dt = new DataTransfer(); dt.setData(" + juce::JSON::toString(juce::String(type)).toStdString() +
                    ", 'x'); const e = new DragEvent('" + name + "', {dataTransfer: dt, cancelable: true, bubbles: true});"
                    " document.body.dispatchEvent(e); return [e.defaultPrevented, dt.dropEffect]; })()");
    };
    EXPECT_EQ(drag("text/uri-list", "dragover"), "[true,\"none\"]");
    EXPECT_EQ(drag("text/uri-list", "drop"), "[true,\"none\"]");
    // A new DataTransfer already starts with "none", so for the page's own type the first value is
    // the one that shows the scripts left the event alone.
    EXPECT_EQ(drag("application/x-kova-channel", "dragover"), "[false,\"none\"]");
    EXPECT_EQ(drag("application/x-kova-channel", "drop"), "[false,\"none\"]");

    // History buttons: prevented and stopped before the page's own listeners.
    controlEvaluate("window.__seen = 0; document.body.addEventListener('mouseup', () => window.__seen++); 0");
    // DOM buttons 3 and 4 are back and forward.
    for (const char* row : {"3", "4"})
        EXPECT_EQ(json(std::string("(() => { const e = new MouseEvent('mouseup', {button: ") + row +
                       ", cancelable: true, bubbles: true}); document.body.dispatchEvent(e); return e.defaultPrevented; })()"),
                  "true") << row;
    // The middle button is the control: it must pass and reach the page's listener.
    EXPECT_EQ(json("(() => { const e = new MouseEvent('mouseup', {button: 1, cancelable: true, bubbles: true});"
                   " document.body.dispatchEvent(e); return e.defaultPrevented; })()"), "false");
    // Of three mouseup events only the middle button's was counted, so the other two never got to
    // the body.
    EXPECT_EQ(json("window.__seen"), "1");

    // One style element; the native-menu default comes back with the next finished load.
    EXPECT_EQ(json("document.querySelectorAll('#kova-no-browser-chrome').length"), "1");
    EXPECT_EQ(json("document.getElementById('kova-no-browser-chrome').textContent"),
              "\"html,body{overscroll-behavior:none}html{touch-action:pan-x pan-y}\"");
    controlRequest(R"({"cmd":"forceLoad","url":"juce://juce.backend/"})");
    ASSERT_TRUE(pumpUntil([&] { return count("[window] finished juce://juce.backend/ uiAlive=1") >= 2; })) << window->output();
    // The predicate lived on the old document's window object and went with it, so the menu is
    // prevented again.
    EXPECT_EQ(json(menu), "true");
    EXPECT_EQ(json("document.querySelectorAll('#kova-no-browser-chrome').length"), "1");
}

TEST_F(PageScriptsFlow, FormsAreHardenedAlsoWhenAddedLate) {
    // The form is inserted after the load has finished, so a single pass over the document at load
    // time would miss it.
    controlEvaluate("document.body.insertAdjacentHTML('beforeend', '<form id=f><input id=p type=password>"
                    "<input id=t><input id=own autocomplete=email spellcheck=true><textarea id=a></textarea></form>'); 0");
    const std::string read = "['f','p','t','own','a'].map(id => { const n = document.getElementById(id); return [n.getAttribute('autocomplete'),"
                             " n.getAttribute('autocorrect'), n.getAttribute('autocapitalize'), n.getAttribute('spellcheck')]; })";
    // Polled because the attributes need not be set by the time the insertion returns.
    ASSERT_TRUE(pumpUntil([&] { return json("document.getElementById('p').getAttribute('autocomplete')") == "\"new-password\""; }));
    // The rows follow the id order in the script. The form gets only autocomplete. The field "own"
    // keeps its email and spellcheck values and gains just the two attributes it lacked, so
    // existing choices are not overwritten.
    EXPECT_EQ(json(read), R"([["off",null,null,null],["new-password","off","off","false"],["off","off","off","false"],)"
                          R"(["email","off","off","true"],["off","off","off","false"]])");
}

TEST_F(PageScriptsFlow, TheFirstPaintHookIsInPlaceAndAForeignDocumentGoesBack) {
    EXPECT_EQ(json("window.__kovaFirstPaintHooked"), "true");
    // A foreign document loaded anyway is sent back to the application page.
    controlRequest(R"({"cmd":"forceLoad","url":"data:text/html,<script>window.__seenBridge = typeof window.__JUCE__</script>"})");
    ASSERT_TRUE(waitFor("[KOVA] blocked navigation outside app origin")) << window->output();
    // The log line shows only that the navigation was noticed; the second finished load shows that
    // the application page came back.
    ASSERT_TRUE(pumpUntil([&] { return count("[window] finished juce://juce.backend/ uiAlive=1") >= 2; })) << window->output();
}

// The natives are the application page's: its frames, of whatever origin, can reach none,
// neither through glue of their own nor by posting to the message handler themselves.
TEST_F(PageScriptsFlow, FramesInsideThePageCallNoNativeAndTheTopPageStillDoes) {
    controlEvaluate("location.href = 'frames.html'; 0");
    ASSERT_TRUE(waitFor("[window] finished juce://juce.backend/frames.html uiAlive=1")) << window->output();
    // The fallback to null matters: a report not yet made is undefined, which would pass the "!==
    // null" test below and end the wait too early.
    const std::string reports = "['same-origin', 'sandboxed', 'srcdoc'].map(l => __kovaTest.frameReports[l] || null)";
    ASSERT_TRUE(pumpUntil([&] { return json(reports + ".every(r => r !== null)") == "true"; })) << json("__kovaTest.frameReports");
    EXPECT_EQ(json(reports + ".map(r => r.glue)"), "[false,false,false]");
    // The same kind of call from the top page must succeed, otherwise silence from the frames
    // could just mean that logging is broken.
    controlEvaluate("__kovaTest.record('top', 'logDiagnostic', ['from the top page']); 0");
    ASSERT_TRUE(pumpUntil([&] { return json("__kovaTest.results.top") == R"({"ok":true,"data":true})"; }))
        << json("__kovaTest.results.top");
    ASSERT_TRUE(waitFor("[ui] from the top page")) << window->output();
    // Checked last, after all three frames have reported and the top page's own line has come
    // through.
    EXPECT_EQ(count("[ui] from frame"), 0u) << window->output();
}

}  // namespace
