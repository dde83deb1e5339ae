/*
 * Builds the engine requests behind the page's effect-chain natives and passes the engine's
 * replies back. Most natives are rows of one table that the shared command code turns into JSON;
 * three are written by hand because they check a list entry by entry or add the window's fields.
 * makeChainNative tries the handwritten names first and the table after them. Arguments that are
 * refused complete with the "need (...)" text and nothing reaches the engine. Opening an editor
 * sends two requests in a fixed order, the host window first and the opening second.
 */
#include "app/bridge/natives/chain_natives.h"

#include "app/bridge/natives/native_argument_forms.h"
#include "kova/json/json_format.h"

using namespace native_forms;

namespace {

constexpr const char* kNeedSlot = "need (cable, slotId, instanceId)";
constexpr const char* kNeedParams = "need (cable, slotId, params[{paramId, value}], instanceId)";

// Each row gives the page's name, the engine's command, the least argument count, the refusal, the
// extra check and the fields in the order they are written. Fields past the least count are
// optional, and their form decides what a missing one does. addPluginToChain with two arguments is
// accepted and instanceId is written only for a non-empty text, while addExternalPlugin with three
// still writes the classUid key. makeCommandNative keeps a reference to the row, so the table must
// keep static storage.
const CommandNative kChainNatives[] = {
    {"getPluginChain", "getPluginChain", 1, "need (cable)", Check::none, {{"cable", 0, Form::integer}}},
    {"addPluginToChain", "addPlugin", 2, "need (cable, typeId)", Check::none,
     {{"cable", 0, Form::integer}, {"typeId", 1, Form::text}, {"instanceId", 2, Form::textIfNotEmpty}}},
    {"insertPluginIntoChain", "insertPlugin", 3, "need (cable, typeId, position)", Check::none,
     {{"cable", 0, Form::integer}, {"typeId", 1, Form::text}, {"position", 2, Form::integer},
      {"instanceId", 3, Form::textIfNotEmpty}}},
    {"movePluginInChain", "movePlugin", 4, "need (cable, slotId, position, instanceId)", Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"position", 2, Form::integer},
      {"instanceId", 3, Form::text}}},
    {"removePluginFromChain", "removePlugin", 4, "need (cable, slotId, forceCleanup, instanceId)", Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"forceCleanup", 2, Form::flag},
      {"instanceId", 3, Form::text}}},
    {"setPluginEnabled", "setPluginEnabled", 4, "need (cable, slotId, enabled, instanceId)", Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"enabled", 2, Form::flag},
      {"instanceId", 3, Form::text}}},
    {"setPluginParam", "setPluginParam", 5, "need (cable, slotId, paramId, value, instanceId)", Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"paramId", 2, Form::text},
      {"value", 3, Form::number}, {"instanceId", 4, Form::text}}},
    {"getPluginParams", "getPluginParams", 3, kNeedSlot, Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"instanceId", 2, Form::text}}},
    {"listPluginPresets", "listPluginPresets", 3, kNeedSlot, Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"instanceId", 2, Form::text}}},
    {"loadPluginPreset", "loadPluginPreset", 4, "need (cable, slotId, presetIndex, instanceId)", Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"presetIndex", 2, Form::integer},
      {"instanceId", 3, Form::text}}},
    {"getPluginTelemetry", "getPluginTelemetry", 3, kNeedSlot, Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"instanceId", 2, Form::text}}},
    {"closePluginEditor", "closePluginEditor", 3, kNeedSlot, Check::none,
     {{"cable", 0, Form::integer}, {"slotId", 1, Form::integer}, {"instanceId", 2, Form::text}}},
    {"addExternalPlugin", "addExternalPlugin", 3, "need (cable, format, path)", Check::none,
     {{"cable", 0, Form::integer}, {"format", 1, Form::text}, {"path", 2, Form::text}, {"classUid", 3, Form::text},
      {"instanceId", 4, Form::textIfNotEmpty}}},
    {"restoreChain", "restoreChain", 2, "need (cable, plugins[])", Check::arrayAtOne,
     {{"cable", 0, Form::integer}, {"plugins", 1, Form::json}, {"forceCleanup", 2, Form::flag}}},
};

// Paramid a text and value a number; a numeric text or a boolean is no number.
bool isValidParamEntry(const juce::var& paramId, const juce::var& value) {
    // A property the entry lacks arrives as a void var, which is neither text nor number, so it is
    // refused here as well.
    return paramId.isString() && (value.isInt() || value.isInt64() || value.isDouble());
}

// Empty when refused.
juce::String paramsRequest(const juce::Array<juce::var>& args) {
    const auto* entries = argument(args, 2).getArray();
    // Four arguments are the least because instanceId sits at position 3. The pointer is null when
    // the third argument is no array, and an empty list is refused like a missing one.
    if (args.size() < 4 || entries == nullptr || entries->isEmpty()) return {};
    static const juce::Identifier paramIdKey("paramId"), valueKey("value");
    juce::MemoryOutputStream list;
    // One bad entry refuses the whole list. The request is sent only after the loop, so the engine
    // never gets the good entries of a list that has a bad one.
    for (const auto& entry : *entries) {
        const juce::var paramId = entry.isObject() ? entry.getProperty(paramIdKey, {}) : juce::var();
        const juce::var value = entry.isObject() ? entry.getProperty(valueKey, {}) : juce::var();
        if (!isValidParamEntry(paramId, value)) return {};
        // Only the first entry finds the stream empty, so each later one starts with the comma and
        // the list needs no trimming at its end.
        list << (list.getDataSize() == 0 ? "{\"paramId\":" : ",{\"paramId\":");
        // The id is the page's own text, so the JSON writer produces it instead of it being pasted
        // between quotation marks.
        kova::json::write(list, paramId);
        list << ",\"value\":" << number(value) << "}";
    }
    // The keys do not follow the argument order: instanceId is the last argument but is written
    // before params.
    return RequestText("setPluginParams")
        .integer("cable", argument(args, 0))
        .integer("slotId", argument(args, 1))
        .text("instanceId", argument(args, 3))
        .raw("params", "[" + list.toUTF8() + "]")
        .finish();
}

// Kept out of the table because Form::json would take the list as it stands, without looking at
// its entries. An empty request text is the sign of refusal.
kova::ui::NativeFunction setPluginParamsNative(RequestSender send) {
    return [send = std::move(send)](const juce::Array<juce::var>& args, NativeCompletion completion) {
        const auto request = paramsRequest(args);
        if (request.isEmpty()) {
            completeError(completion, kNeedParams);
            return;
        }
        sendForwarding(send, request, std::move(completion));
    };
}

// Tells the engine about the host window before asking for the editor. The argument count is
// checked before either request, so a refused call leaves the engine's host window as it was.
kova::ui::NativeFunction openPluginEditorNative(RequestSender send, HostFields hostFields) {
    return [send = std::move(send), hostFields = std::move(hostFields)](const juce::Array<juce::var>& args, NativeCompletion completion) {
        if (args.size() < 3) {
            completeError(completion, kNeedSlot);
            return;
        }
        // The reply callback is empty, so the outcome of this request never reaches the page; only
        // the opening request completes the native.
        send(editorHostFirstRequest(hostFields), {});
        // The window's pairs are read a second time here and go out with the opening too. The
        // false reports a missing window as not visible.
        const auto request = RequestText("openPluginEditor")
                                 .integer("cable", argument(args, 0))
                                 .integer("slotId", argument(args, 1))
                                 .text("instanceId", argument(args, 2))
                                 .fields(hostFields(false))
                                 .finish();
        sendForwarding(send, request, std::move(completion));
    };
}

// Backslashes and quotation marks would end the unescaped text; control characters would make
// the request no JSON, which the engine refuses whole.
juce::String sanitisedThemeText(const juce::String& text) {
    // Characters are dropped, not escaped: a"b\c becomes abc. The pointer advances by whole
    // characters, so text outside ASCII comes through intact. A space is 0x20 and stays, while a
    // tab or line break goes.
    juce::String out;
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const auto c = p.getAndAdvance();
        if (c == '\\' || c == '"' || static_cast<juce::uint32>(c) < 0x20) continue;
        out += juce::String::charToString(c);
    }
    return out;
}

// Refuses nothing: when the first argument is no theme object, the request still carries the
// window's pairs.
kova::ui::NativeFunction setEditorHostNative(RequestSender send, HostFields hostFields) {
    return [send = std::move(send), hostFields = std::move(hostFields)](const juce::Array<juce::var>& args, NativeCompletion completion) {
        sendForwarding(send, editorHostThemeRequest(hostFields, argument(args, 0)), std::move(completion));
    };
}

}  // namespace

// Must agree with makeChainNative: a name listed here needs a table row or a branch there,
// otherwise the caller gets an empty function for it. The list is a local static, so the returned
// reference stays valid.
const juce::StringArray& chainNativeNames() {
    static const juce::StringArray names = {
        "getPluginChain", "addExternalPlugin", "restoreChain", "addPluginToChain", "insertPluginIntoChain",
        "removePluginFromChain", "openPluginEditor", "closePluginEditor", "getPluginTelemetry", "setEditorHost",
        "movePluginInChain", "setPluginEnabled", "setPluginParam", "setPluginParams", "getPluginParams",
        "listPluginPresets", "loadPluginPreset"};
    return names;
}

juce::String editorHostFirstRequest(const HostFields& hostFields) {
    return RequestText("setEditorHost").fields(hostFields(false)).finish();
}

juce::String editorHostThemeRequest(const HostFields& hostFields, const juce::var& theme) {
    RequestText request("setEditorHost");
    // The true reports a missing window as visible, unlike the request sent before an editor
    // opens.
    request.fields(hostFields(true));
    // The separate isArray test keeps a list out whatever isObject says of it.
    if (theme.isObject() && !theme.isArray()) {
        // Only these keys are taken from the theme. A colour that is missing or no text is left
        // out, but one that is empty after cleaning is still sent as an empty text.
        for (const char* key : {"bgPanel", "bgApp", "textPrimary", "textSecondary", "accent", "border", "danger"}) {
            const juce::var colour = theme.getProperty(key, {});
            if (colour.isString()) request.raw(key, "\"" + sanitisedThemeText(colour.toString()) + "\"");
        }
        const juce::var light = theme.getProperty("lightScheme", {});
        // Only a real boolean counts; a number such as 1 leaves the key out.
        if (light.isBool()) request.flag("lightScheme", static_cast<bool>(light));
        const juce::var font = theme.getProperty("fontFamily", {});
        if (font.isString()) {
            // Cleaning comes before the cut, so the 256 characters count only what is kept: 260
            // characters with four quotation marks among them pass with nothing else lost. Unlike
            // a colour, an empty family is left out.
            const auto family = sanitisedThemeText(font.toString()).substring(0, 256);
            if (family.isNotEmpty()) request.raw("fontFamily", "\"" + family + "\"");
        }
    }
    return request.finish();
}

// Each branch returns at once, so send and hostFields are moved from at most once. Table natives
// have no use for hostFields.
kova::ui::NativeFunction makeChainNative(const juce::String& name, RequestSender send, HostFields hostFields) {
    if (name == "setPluginParams") return setPluginParamsNative(std::move(send));
    if (name == "openPluginEditor") return openPluginEditorNative(std::move(send), std::move(hostFields));
    if (name == "setEditorHost") return setEditorHostNative(std::move(send), std::move(hostFields));
    if (const auto* native = findNative(kChainNatives, name)) return makeCommandNative(*native, std::move(send));
    return {};
}
