// What the browser host process tells the application, decoded from one frame's JSON.
// Anything malformed decodes as Kind::invalid and is dropped by the caller, but a native call
// the door refuses (a U+0000, an empty key, nesting past the bound) is still named, so that
// the page's waiting promise is answered.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace kova::web {

struct HostMessage {
    enum class Kind {
        invalid, ready, resourceRequest, aboutToLoad, finished, loadFailed, processFailed, pageEvent, evalResult,
        // A page's native call whose frame the JSON door refused: `id` is the call's result id,
        // `text` its function's name, `error` why.
        refusedCall
    };
    Kind kind = Kind::invalid;
    std::int64_t id = 0;
    juce::String path, url, text;
    // pageEvent: the page's event and its payload.
    juce::String eventId;
    juce::var payload;
    // evalResult: either an error, an undefined result, or the result's JSON.
    bool hasError = false;
    bool undefined = false;
    juce::String error;
    juce::var result;
    // Every refused frame: why, for the line that says so (empty when the frame was read).
    juce::String refusal;
};

HostMessage decodeHostMessage(const std::string& json);

}  // namespace kova::web
