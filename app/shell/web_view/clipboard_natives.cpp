/*
 * Lets the page read and write the system clipboard as text. Both functions check their arguments
 * first, answer a wrong call with an error before touching the clipboard, and call the completion
 * exactly once, before they return.
 */
#include "app/shell/web_view/clipboard_natives.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kova::shell {
namespace {

// Without a key the value is left out, so a successful write answers with "ok" alone.
juce::var answer(bool ok, const char* key = nullptr, const juce::var& value = {}) {
    auto* object = new juce::DynamicObject();
    object->setProperty("ok", ok);
    if (key != nullptr)
        object->setProperty(key, value);
    return juce::var(object);
}

}  // namespace

void readClipboardText(const juce::Array<juce::var>& args, std::function<void(juce::var)> completion) {
    if (!args.isEmpty()) {
        completion(answer(false, "error", "readClipboardText takes no arguments"));
        return;
    }
    // An unavailable clipboard, or one holding no text, reads as "".
    juce::String text = juce::SystemClipboard::getTextFromClipboard();
    // Counts characters, not bytes. Longer text is cut and still answered as ok: of 1,048,577
    // characters the last is dropped.
    if (text.length() > kMaxClipboardReadChars)
        text = text.substring(0, kMaxClipboardReadChars);
    completion(answer(true, "data", text));
}

void writeClipboardText(const juce::Array<juce::var>& args, std::function<void(juce::var)> completion) {
    // A number or object is refused, not converted to text.
    if (args.size() != 1 || !args[0].isString()) {
        completion(answer(false, "error", "writeClipboardText takes one string"));
        return;
    }
    juce::SystemClipboard::copyTextToClipboard(args[0].toString());
    completion(answer(true));
}

}  // namespace kova::shell
