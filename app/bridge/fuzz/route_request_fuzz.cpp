// Any request text: routed without fault; for text the application can send (valid UTF-8,
// which every request it builds is), the uncertain-outcome reply made from its command and
// cable is a valid reply that names them. Invalid UTF-8 can decode to values beyond Unicode,
// which no JSON text can carry back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/bridge/engine_client/engine_client.h"
#include "platform/web_view/common/utf8_form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const EngineClient::RequestRoute route = EngineClient::routeRequest(text);
    (void)EngineClient::isValidReply(text);
    if (!kova::web::isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    // JUCE writes a character beyond U+FFFF as a surrogate pair but reads the pair back as two
    // lone halves, so such a command cannot come back; the commands of the pipe are ASCII words.
    for (const juce::juce_wchar c : route.command)
        if (c > 0xFFFF) return 0;
    const juce::String reply = EngineClient::uncertainOutcomeReply(7, route.command, route.cable, route.lane == EngineClient::LaneKind::Heavy);
    const juce::var parsed = juce::JSON::parse(reply);
    if (!EngineClient::isValidReply(reply) || parsed.getProperty("reconcileCommand", {}).toString() != route.command ||
        static_cast<int>(parsed.getProperty("reconcileCable", {})) != route.cable) {
        std::abort();
    }
    return 0;
}
