#include "kova/web/host_message.h"

#include "common/json/json_door_var.h"

namespace kova::web {
namespace {

bool readId(const juce::var& object, std::int64_t& id) {
    const juce::var value = object.getProperty("id", {});
    if (!value.isInt() && !value.isInt64() && !value.isDouble())
        return false;
    id = static_cast<std::int64_t>(static_cast<juce::int64>(value));
    return true;
}

bool readString(const juce::var& object, const char* name, juce::String& out) {
    const juce::var value = object.getProperty(name, {});
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

}  // namespace

HostMessage decodeHostMessage(const std::string& json) {
    HostMessage m;
    juce::var object;
    // Only the JSON door reads the frame: not well-formed UTF-8, not JSON or nested past the
    // bound, and it is dropped whole.
    kova::json::Strictness frame;
    frame.top = kova::json::TopLevel::Object;
    if (!kova::json::readJsonVar(json, frame, object).accepted()) return m;
    const juce::String type = object.getProperty("type", {}).toString();
    using Kind = HostMessage::Kind;
    Kind kind = Kind::invalid;
    if (type == "ready") {
        kind = Kind::ready;
    } else if (type == "resourceRequest") {
        if (readId(object, m.id) && readString(object, "path", m.path))
            kind = Kind::resourceRequest;
    } else if (type == "aboutToLoad") {
        if (readId(object, m.id) && readString(object, "url", m.url))
            kind = Kind::aboutToLoad;
    } else if (type == "finished") {
        if (readString(object, "url", m.url))
            kind = Kind::finished;
    } else if (type == "loadFailed") {
        if (readId(object, m.id) && readString(object, "text", m.text)) {
            readString(object, "url", m.url);
            kind = Kind::loadFailed;
        }
    } else if (type == "processFailed") {
        if (readString(object, "text", m.text))
            kind = Kind::processFailed;
    } else if (type == "pageEvent") {
        const juce::var message = object.getProperty("message", {});
        if (message.isObject() && readString(message, "eventId", m.eventId)) {
            m.payload = message.getProperty("payload", {});
            kind = Kind::pageEvent;
        }
    } else if (type == "evalResult") {
        if (readId(object, m.id)) {
            if (readString(object, "error", m.error)) {
                m.hasError = true;
                kind = Kind::evalResult;
            } else if (static_cast<bool>(object.getProperty("undefined", false))) {
                m.undefined = true;
                kind = Kind::evalResult;
            } else if (juce::String text; readString(object, "json", text)) {
                // Any JSON value.
                kova::json::Strictness anyValue;
                anyValue.top = kova::json::TopLevel::Any;
                juce::var value;
                if (kova::json::readJsonVarText(text, anyValue, value).accepted()) {
                    m.result = value;
                    kind = Kind::evalResult;
                }
            }
        }
    }
    m.kind = kind;
    return m;
}

}  // namespace kova::web
