/*
 * Turns engine replies and meter frames, which arrive as JSON text, into JavaScript statements
 * that call the page's event function. Text is parsed first, a reply must also carry a true "ok",
 * and chosen fields are copied into a fresh object under the names the page uses. eventScript then
 * writes the event, and several events are joined into one script by plain concatenation. No state
 * is kept here: meterFrameScript hands the cable indices back to its caller, and
 * connectionLostScript takes such a list to know which meters to zero.
 */
#include "app/shell/web_view/page_events.h"

#include "kova/json/json_format.h"
#include "common/json/json_door_var.h"

namespace kova::shell {

namespace {

// JUCE counts arrays as objects too; only a dynamic object is a JSON object here.
bool isJsonObject(const juce::var& value) { return value.getDynamicObject() != nullptr; }

// Gives a void var both for rejected text and for valid JSON that is no object, such as "[1]", so
// callers need a single isJsonObject test.
juce::var parseObject(const juce::String& text) {
    juce::var parsed;
    if (!kova::json::readJsonVarText(text, {}, parsed).accepted() || !isJsonObject(parsed)) return {};
    return parsed;
}

// The "data" of a reply that arrived, is an object and says "ok": true.
std::optional<juce::var> okReplyData(bool ok, const juce::String& replyText) {
    if (!ok)
        return std::nullopt;
    const juce::var reply = parseObject(replyText);
    if (!isJsonObject(reply))
        return std::nullopt;
    // A missing "ok" reads as void, which is not a bool, and {"ok":1} fails the same test; a JSON
    // true is required.
    const juce::var okValue = reply.getProperty("ok", {});
    if (!okValue.isBool() || !static_cast<bool>(okValue))
        return std::nullopt;
    // A reply without "data" gives a filled optional holding a void var, so a caller that needs an
    // object or array must test the value too.
    return reply.getProperty("data", {});
}

juce::var object() { return juce::var(new juce::DynamicObject()); }

// The target must already hold a dynamic object, because the pointer is used untested; object()
// makes such a target.
void set(juce::var& target, const char* name, const juce::var& value) {
    target.getDynamicObject()->setProperty(name, value);
}

// A field the reply lacks is still written, with a void value, so the key is present in the
// payload either way.
void copyAlways(juce::var& out, const juce::var& data, const char* to, const char* from) {
    set(out, to, data.getProperty(from, {}));
}

// Leaves the key out when the reply lacks it, unlike copyAlways. `data` must be an object, which
// statusEventPayload tests before its first copy.
void copyWhenPresent(juce::var& out, const juce::var& data, const char* name) {
    if (data.getDynamicObject()->hasProperty(name))
        set(out, name, data.getProperty(name, {}));
}

}  // namespace

// The "?." makes the statement do nothing while the page has not defined the function, and the
// closing ";" is what lets callers append one event after another.
juce::String eventScript(const juce::String& name, const juce::var& payload) {
    return "window.__kova_emit__?.(" + kova::json::quoted(name) + "," + kova::json::toString(payload) + ");";
}

std::optional<juce::var> statusEventPayload(bool ok, const juce::String& replyText) {
    const auto data = okReplyData(ok, replyText);
    if (!data || !isJsonObject(*data))
        return std::nullopt;
    const juce::var& d = *data;
    juce::var out = object();
    copyAlways(out, d, "running", "running");
    copyWhenPresent(out, d, "controlReady");
    copyAlways(out, d, "graphReady", "graphReady");
    copyAlways(out, d, "wasapiReady", "wasapiReady");
    // From here some names change: the page's "sampleRate" is the reply's "wasapiRate", so
    // renaming a field on one side means editing the pair.
    copyAlways(out, d, "sampleRate", "wasapiRate");
    copyAlways(out, d, "channels", "wasapiChannels");
    copyAlways(out, d, "bitsPerSample", "wasapiBitsPerSample");
    copyAlways(out, d, "cableCount", "cableCount");
    copyAlways(out, d, "bufferFrames", "wasapiBufferFrames");
    copyAlways(out, d, "outputDevice", "outputDevice");
    for (const char* name : {"outputDeviceId", "desiredOutputDeviceId", "desiredOutputDeviceName",
                             "desiredOutputDeviceAvailable", "followingSystemDefaultOutput", "outputPreferenceError"})
        copyWhenPresent(out, d, name);
    copyAlways(out, d, "dspLoad", "dspLoad");
    for (const char* name : {"pathLatencyMs", "dspLatencyFrames", "graphRate", "sinkDropEvents", "sinkQueueMs",
                             "sinkQueueSkips", "rtStarveEvents", "rtCallbackOverruns", "rtLateWakeEvents",
                             "sinkStepEvents", "rtCallbackMaxMs", "rtMinHeadroomFrac", "renderMmcssTask",
                             "latencyResetEvents", "monitorResyncExcessMs", "memPrivateBytes", "memWorkingSetBytes",
                             "memPeakWorkingSetBytes", "pluginDegradedCableMask", "pluginModelMissingCableMask",
                             "loadProgress"})
        copyWhenPresent(out, d, name);
    // Missing fields convert to 0, and a rate of 0 gives a latency of 0.0 instead of a division by
    // zero. With 480 frames at 48000 the result is 480 * 1000 / 48000 = 10 ms.
    const auto rate = static_cast<juce::int64>(d.getProperty("wasapiRate", {}));
    const auto frames = static_cast<juce::int64>(d.getProperty("wasapiBufferFrames", {}));
    set(out, "latencyMs", rate > 0 ? static_cast<double>(frames) * 1000.0 / static_cast<double>(rate) : 0.0);
    return out;
}

// The array is written again from the parsed value, not cut out of the reply text, and it is
// returned bare, without an event call around it.
std::optional<juce::String> listReplyData(bool ok, const juce::String& replyText) {
    const auto data = okReplyData(ok, replyText);
    if (!data || !data->isArray())
        return std::nullopt;
    return kova::json::toString(*data);
}

// The type of "data" is not tested here, so the caller has to handle a void or unexpected value.
std::optional<juce::var> cablesReplyData(bool ok, const juce::String& replyText) {
    return okReplyData(ok, replyText);
}

// A pushed frame needs no "ok", unlike a reply; being a JSON object is enough.
std::optional<juce::var> meterFrameData(const juce::String& frameText) {
    const juce::var frame = parseObject(frameText);
    if (!isJsonObject(frame))
        return std::nullopt;
    return frame.getProperty("data", {});
}

std::optional<juce::String> meterFrameScript(const juce::var& data, std::vector<int>& cables) {
    const juce::Array<juce::var>* elements = data.getArray();
    if (elements == nullptr)
        return std::nullopt;
    // Cleared only after the array test, so a frame without a list leaves the caller's earlier
    // indices alone. An empty array does clear them and still yields a cablesActive event with an
    // empty list.
    cables.clear();
    juce::String script;
    for (const juce::var& element : *elements) {
        if (!isJsonObject(element))
            continue;
        // An element without "cable" counts as cable 0, and repeated indices are not merged.
        // Elements for cables 0 and 2 give two channelUpdate events, then cablesActive with [0,2].
        const int cable = static_cast<int>(element.getProperty("cable", {}));
        cables.push_back(cable);
        juce::var update = object();
        set(update, "cable", cable);
        copyAlways(update, element, "levelL", "peakL");
        copyAlways(update, element, "levelR", "peakR");
        for (const char* name : {"clip", "gain", "muted", "renderXruns", "captureXruns", "midiActivity"})
            copyAlways(update, element, name, name);
        script << eventScript("channelUpdate", update);
    }
    juce::Array<juce::var> list;
    for (int cable : cables)
        list.add(cable);
    juce::var active = object();
    set(active, "cables", list);
    script << eventScript("cablesActive", active);
    return script;
}

// The engineState event comes first and the meters follow; an empty list gives the engineState
// alone. The zeroed updates carry no "gain" or "muted", so they state nothing about those
// settings.
juce::String connectionLostScript(const std::vector<int>& cables) {
    juce::var lost = object();
    set(lost, "running", false);
    set(lost, "controlReady", false);
    set(lost, "graphReady", false);
    set(lost, "wasapiReady", false);
    set(lost, "connectionLost", true);
    // Sends a finished, failed load along with the lost connection, so the payload does not
    // describe a load as still active.
    juce::var progress = object();
    set(progress, "active", false);
    set(progress, "generation", "0");
    set(progress, "cable", 0);
    set(progress, "kind", "plugin");
    set(progress, "name", "");
    set(progress, "phase", "failed");
    set(progress, "progress", juce::var());
    set(progress, "indeterminate", false);
    set(lost, "loadProgress", progress);
    juce::String script = eventScript("engineState", lost);
    for (int cable : cables) {
        juce::var zero = object();
        set(zero, "cable", cable);
        set(zero, "levelL", 0.0);
        set(zero, "levelR", 0.0);
        set(zero, "clip", false);
        set(zero, "midiActivity", 0.0);
        script << eventScript("channelUpdate", zero);
    }
    return script;
}

// The token travels as text because a JavaScript number holds whole numbers exactly only up to
// 2^53: 9007199254740993 would arrive as 9007199254740992 and no longer match.
juce::String reconcileScript(juce::uint64 token, const juce::String& command, int cable, bool heavy) {
    juce::var payload = object();
    set(payload, "reason", "transportOutcomeUncertain");
    set(payload, "token", juce::String(token));
    set(payload, "command", command);
    set(payload, "cable", cable);
    set(payload, "targetedHeavyRepair", heavy);
    return eventScript("engineReconcileRequired", payload);
}

juce::String globalHotkeyScript(const juce::String& id, bool down) {
    juce::var payload = object();
    set(payload, "id", id);
    set(payload, "down", down);
    return eventScript("globalHotkey", payload);
}

// Any JSON value passes, not just an object as in parseObject; the script gets the parsed value
// written anew, never the raw text.
std::optional<juce::String> updateStatusScript(const juce::String& statusJson) {
    juce::var parsed;
    if (!kova::json::readJsonVarText(statusJson, {}, parsed).accepted()) return std::nullopt;
    return eventScript("updateStatus", parsed);
}

}  // namespace kova::shell
