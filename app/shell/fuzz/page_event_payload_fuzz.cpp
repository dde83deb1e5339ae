// Engine reply text of any bytes through the status, route, device and meter payload
// builders: every script they give carries payloads that parse back as JSON.
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <string_view>

#include "app/shell/web_view/page_events.h"
#include "platform/web_view/common/utf8_form.h"

namespace {

// Each "window.__kova_emit__?.(<name>,<payload>);" of a script, payload parsed back. A
// payload ends at the first ");" where the text before it parses.
void checkScript(const juce::String& script) {
    const juce::String head = "window.__kova_emit__?.(";
    juce::String rest = script;
    while (rest.isNotEmpty()) {
        if (!rest.startsWith(head))
            std::abort();
        rest = rest.substring(head.length());
        const int comma = rest.indexOfChar(',');
        if (comma < 0)
            std::abort();
        int end = rest.indexOf(comma, ");");
        for (;; end = rest.indexOf(end + 1, ");")) {
            if (end < 0)
                std::abort();
            juce::var parsed;
            if (juce::JSON::parse(rest.substring(comma + 1, end), parsed).wasOk())
                break;
        }
        rest = rest.substring(end + 2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Texts reach this code as valid UTF-8 (the web view host and the pipe drop the rest).
    const auto* bytes = reinterpret_cast<const char*>(data);
    if (!kova::web::isWellFormedUtf8(std::string_view(bytes, size)))
        return 0;
    const juce::String text = juce::String::fromUTF8(bytes, static_cast<int>(size));
    if (const auto payload = kova::shell::statusEventPayload(true, text))
        checkScript(kova::shell::eventScript("engineState", *payload));
    if (const auto list = kova::shell::listReplyData(true, text)) {
        juce::var parsed;
        if (juce::JSON::parse(*list, parsed).failed() || !parsed.isArray())
            std::abort();
    }
    std::vector<int> cables;
    if (const auto frame = kova::shell::cablesReplyData(true, text))
        if (const auto script = kova::shell::meterFrameScript(*frame, cables))
            checkScript(*script);
    if (const auto frame = kova::shell::meterFrameData(text))
        if (const auto script = kova::shell::meterFrameScript(*frame, cables))
            checkScript(*script);
    checkScript(kova::shell::connectionLostScript(cables));
    return 0;
}
