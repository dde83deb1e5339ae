/*
 * Turns one JSON frame from the browser host into a HostMessage whose kind tells the caller which
 * fields count. The frame must first pass the strict reader; its type then picks a branch, and the
 * kind is set only once the members that branch requires were read. A refused frame is read a
 * second time under looser rules by an event collector that looks only for a native call, so the
 * call's id and name can still be reported.
 */
#include "kova/web/host_message.h"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json/json_door_var.h"

namespace kova::web {
namespace {

// Leaves `id` alone unless the member is a number. Text such as "7" is not converted, while a
// double is accepted and cut to a whole number.
bool readId(const juce::var& object, std::int64_t& id) {
    const juce::var value = object.getProperty("id", {});
    if (!value.isInt() && !value.isInt64() && !value.isDouble())
        return false;
    id = static_cast<std::int64_t>(static_cast<juce::int64>(value));
    return true;
}

// Returns false and leaves `out` untouched when the member is missing or is not a string, so a
// number is never turned into text.
bool readString(const juce::var& object, const char* name, juce::String& out) {
    const juce::var value = object.getProperty(name, {});
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// The members of a refused frame that name a native call: "type", "message"."eventId", and the
// payload's "name" and "resultId". Nothing else of the frame is kept.
class CallNames final : public kova::json::JsonEvents {
public:
    std::string type, eventId, name;
    std::optional<std::int64_t> resultId;

    void beginObject() override { open(true); }
    void beginArray() override { open(false); }
    void endObject() override { path_.pop_back(); }
    void endArray() override { path_.pop_back(); }
    void key(std::string_view text) override {
        // The deepest member looked for lies three levels down, so keys below that are not copied.
        if (path_.size() <= 3) path_.back().key.assign(text);
    }
    void string(std::string_view text) override {
        if (at({"type"})) type.assign(text);
        else if (at({"message", "eventId"})) eventId.assign(text);
        else if (at({"message", "payload", "name"})) name.assign(text);
    }
    void number(std::string_view token) override {
        if (!at({"message", "payload", "resultId"})) return;
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        // The whole token must be an integer that fits 64 bits: "12.5" stops at the point and is
        // ignored, as is a number out of range.
        if (error == std::errc() && end == token.data() + token.size()) resultId = value;
    }
    void boolean(bool) override {}
    void null() override {}

private:
    struct Level {
        bool object;
        std::string key;
    };
    void open(bool object) { path_.push_back({object, {}}); }
    // Whether the value being read is the member at `keys` below the frame's object.
    bool at(std::initializer_list<const char*> keys) const {
        // The depth must match exactly. In {"message":{"payload":{"name":"f"}}} the path holds
        // three levels with the keys message, payload and name when "f" arrives; inside an array
        // there would be one level more, and nothing would match.
        if (path_.size() != keys.size()) return false;
        std::size_t i = 0;
        for (const char* k : keys) {
            if (!path_[i].object || path_[i].key != k) return false;
            ++i;
        }
        return true;
    }
    std::vector<Level> path_;
};

// A refused frame read again with only the grammar's rules, for the call it carries.
void nameRefusedCall(const std::string& json, HostMessage& m) {
    kova::json::Strictness grammar;
    grammar.top = kova::json::TopLevel::Object;
    grammar.allowNul = true;
    grammar.allowEmptyKeys = true;
    // Lifts the nesting bound, so a frame refused for its depth can still be read to its end.
    grammar.maxNesting = std::numeric_limits<int>::max();
    CallNames call;
    if (!kova::json::readJson(json, grammar, &call).accepted()) return;
    // Without a numeric result id there is no call to report, and the message keeps only its
    // refusal text. A missing name is let through as empty text.
    if (call.type != "pageEvent" || call.eventId != "__juce__invoke" || !call.resultId) return;
    m.kind = HostMessage::Kind::refusedCall;
    m.id = *call.resultId;
    m.text = juce::String::fromUTF8(call.name.data(), static_cast<int>(call.name.size()));
}

}  // namespace

HostMessage decodeHostMessage(const std::string& json) {
    HostMessage m;
    juce::var object;
    // Only the JSON door reads the frame: not well-formed UTF-8, not JSON or nested past the
    // bound, and it is dropped whole, but for the native call it may carry.
    kova::json::Strictness frame;
    frame.top = kova::json::TopLevel::Object;
    if (const kova::json::DoorVerdict read = kova::json::readJsonVar(json, frame, object); !read.accepted()) {
        m.refusal = juce::String(kova::json::refusalText(read.refusal)) + " at byte " +
                    juce::String(static_cast<juce::int64>(read.offset));
        nameRefusedCall(json, m);
        return m;
    }
    const juce::String type = object.getProperty("type", {}).toString();
    using Kind = HostMessage::Kind;
    // Stays invalid for an unknown type or a missing member. Fields read before the miss remain
    // filled: a resourceRequest with id 7 and no path still carries the 7, so the kind has to be
    // checked first.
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
            // The result is ignored because the address is optional here, unlike the id and the
            // text.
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
            // The order decides when several members are present: an error wins over undefined,
            // and undefined over a value.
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
                // The member is a string that itself holds JSON, so it is parsed a second time:
                // "[1,2]" becomes an array of two. If that text is refused, the kind stays
                // invalid.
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
