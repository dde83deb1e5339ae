// Natives that turn their positional arguments into one engine command: the shared table form
// (argument count, kind checks, keys in order with their conversion forms) and the sending.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

#include "app/bridge/engine_client/engine_client.h"
#include "app/bridge/natives/native_answers.h"
#include "kova/web/web_browser_options.h"

namespace native_forms {

// Hands a request and its reply callback to the engine client (or to a test's recorder).
using RequestSender = std::function<void(juce::String request, EngineClient::ReplyCallback onReply)>;

// The main window's `"hwnd":"H","visible":V` pairs, read at each call; V for a missing window
// is `visibleWithoutWindow`.
using HostFields = std::function<juce::String(bool visibleWithoutWindow)>;

enum class Form {
    integer,
    text,
    textIfNotEmpty,  // the key only when the text is not empty
    textIfPresent,   // the key only when the argument was given
    formatOrBuiltin, // "builtin" when the argument was not given
    flag,
    flagOrPrevious,  // the flag written just before when the argument was not given
    number,
    gain,
    json,
    listIfArray,     // the key only when the argument is an array
};

enum class Check { none, arrayAtOne, objectOrArrayAtOne };

struct Field {
    const char* key = nullptr;
    int position = 0;
    Form form = Form::integer;
};

struct CommandNative {
    const char* native;
    const char* command;
    int leastArguments;
    const char* refusal;
    Check check;
    Field fields[6];
};

// The request text of `native` for `args`, or an empty text when they are refused.
juce::String requestFor(const CommandNative& native, const juce::Array<juce::var>& args);

// Sends `request` with the page's completion as its reply callback.
void sendForwarding(const RequestSender& send, const juce::String& request, NativeCompletion completion);

kova::ui::NativeFunction makeCommandNative(const CommandNative& native, RequestSender send);

// The entry of `name` in `table`, or null.
template <std::size_t N>
const CommandNative* findNative(const CommandNative (&table)[N], const juce::String& name) {
    for (const auto& entry : table) {
        if (name == entry.native) return &entry;
    }
    return nullptr;
}

}  // namespace native_forms
