// What the browser host process tells the application, decoded from one frame's JSON.
// Anything malformed decodes as Kind::invalid and is dropped by the caller.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace kova::web {

struct HostMessage {
    enum class Kind {
        invalid, ready, resourceRequest, aboutToLoad, finished, loadFailed, processFailed, pageEvent, evalResult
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
};

HostMessage decodeHostMessage(const std::string& json);

}  // namespace kova::web
