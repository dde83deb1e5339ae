// Any argument array for any chain, instrument or mixer native: a request that is sent is one
// JSON object on one line without control characters whose first key is "cmd", and the page
// is answered exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/bridge/natives/chain_natives.h"
#include "app/bridge/natives/instrument_natives.h"
#include "app/bridge/natives/mixer_natives.h"

namespace {

// Aborts on the first broken rule. Characters are checked on the raw text because parsing would
// hide a line break between tokens.
void checkRequest(const juce::String& request) {
    for (auto p = request.getCharPointer(); !p.isEmpty();) {
        if (static_cast<juce::uint32>(p.getAndAdvance()) < 0x20) std::abort();
    }
    const juce::var parsed = juce::JSON::parse(request);
    auto* object = parsed.getDynamicObject();
    if (object == nullptr || object->getProperties().size() == 0) std::abort();
    if (object->getProperties().getName(0).toString() != "cmd" || !object->getProperties().getValueAt(0).isString()) std::abort();
    // Stricter than the parsed check above: {"cmd": "x"} with a space is good JSON but fails here.
    if (!request.startsWith("{\"cmd\":\"")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    juce::StringArray names;
    names.addArray(chainNativeNames());
    names.addArray(instrumentNativeNames());
    names.addArray(mixerNativeNames());
    // The first byte picks the native and the remaining bytes are its arguments as JSON text, so
    // one input always exercises one native.
    const juce::String name = names[data[0] % names.size()];
    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    const juce::var decoded = juce::JSON::parse(text);
    juce::Array<juce::var> args;
    // A decoded value that is not an array becomes the single argument; text that does not parse
    // gives an empty argument list.
    if (const auto* items = decoded.getArray()) args = *items;
    else if (!decoded.isVoid()) args.add(decoded);

    // Callbacks are kept and run only after the native has returned, as replies that arrive later
    // would.
    std::vector<EngineClient::ReplyCallback> replies;
    native_forms::RequestSender send = [&replies](juce::String request, EngineClient::ReplyCallback onReply) {
        checkRequest(request);
        if (onReply) replies.push_back(std::move(onReply));
    };
    native_forms::HostFields fields = [](bool visible) {
        return juce::String("\"hwnd\":\"4194305\",\"visible\":") + (visible ? "true" : "false");
    };
    // Each maker returns an empty function for a name outside its own set, so the next one is
    // tried. Every listed name must be made by one of the three.
    kova::ui::NativeFunction native = makeChainNative(name, send, fields);
    if (!native) native = makeInstrumentNative(name, send, fields);
    if (!native) native = makeMixerNative(name, send);
    if (!native) std::abort();
    int answers = 0;
    native(args, [&answers](juce::var) { ++answers; });
    for (auto& reply : replies) reply(true, "{\"ok\":true}");
    // A native that refuses its arguments must answer by itself, and one that sends must answer
    // from the reply. Silence, a double answer or a second request awaiting a reply all abort.
    if (answers != 1 || replies.size() > 1) std::abort();
    return 0;
}
