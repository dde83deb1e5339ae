/*
 * Writes strings as JSON literals and reads JSON messages through JavaScriptCore values. The
 * constructor keeps the parsed value only when it is a plain object, and the destructor releases
 * it. The typed readers fetch through member(), check the JavaScript type, copy the result into
 * C++ types and drop their reference before returning. After a failed parse they therefore report
 * absence rather than an error.
 */
#include "json_text.h"

#include <cstdio>
#include <vector>

namespace kova::web::host {

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the
        // control-character test below. Byte 0xC3 would be -61; as unsigned it is 195 and is
        // copied through unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

JsonObject::JsonObject(JSCContext* context, const std::string& text) {
    JSCValue* parsed = jsc_value_new_from_json(context, text.c_str());
    // A parse failure leaves an exception on the context, not a value.
    jsc_context_clear_exception(context);
    // Arrays also count as objects in JavaScript, so they need their own exclusion. A rejected
    // value is released here because the destructor only sees value_.
    if (parsed != nullptr && jsc_value_is_object(parsed) && !jsc_value_is_array(parsed))
        value_ = parsed;
    else if (parsed != nullptr)
        g_object_unref(parsed);
}

JsonObject::~JsonObject() {
    if (value_ != nullptr)
        g_object_unref(value_);
}

// A non-null result is a reference the caller must release with g_object_unref.
JSCValue* JsonObject::member(const char* name) const {
    if (value_ == nullptr || !jsc_value_object_has_property(value_, name))
        return nullptr;
    return jsc_value_object_get_property(value_, name);
}

std::optional<std::string> JsonObject::string(const char* name) const {
    JSCValue* v = member(name);
    if (v == nullptr)
        return std::nullopt;
    std::optional<std::string> out;
    if (jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    g_object_unref(v);
    return out;
}

std::optional<std::int64_t> JsonObject::integer(const char* name) const {
    JSCValue* v = member(name);
    if (v == nullptr)
        return std::nullopt;
    std::optional<std::int64_t> out;
    // The number arrives as a double and the cast truncates toward zero, so 3.9 reads as 3.
    if (jsc_value_is_number(v))
        out = static_cast<std::int64_t>(jsc_value_to_double(v));
    g_object_unref(v);
    return out;
}

std::optional<bool> JsonObject::boolean(const char* name) const {
    JSCValue* v = member(name);
    if (v == nullptr)
        return std::nullopt;
    std::optional<bool> out;
    if (jsc_value_is_boolean(v))
        out = jsc_value_to_boolean(v);
    g_object_unref(v);
    return out;
}

std::string JsonObject::json(const char* name) const {
    JSCValue* v = member(name);
    if (v == nullptr)
        return "null";
    char* s = jsc_value_to_json(v, 0);
    std::string out = s != nullptr ? s : "null";
    // g_free accepts null, so the fallback case needs no branch.
    g_free(s);
    g_object_unref(v);
    return out;
}

std::vector<std::string> JsonObject::strings(const char* name) const {
    std::vector<std::string> out;
    JSCValue* v = member(name);
    if (v == nullptr)
        return out;
    if (jsc_value_is_array(v)) {
        JSCValue* length = jsc_value_object_get_property(v, "length");
        const auto count = static_cast<unsigned>(jsc_value_to_int32(length));
        g_object_unref(length);
        // Skipped items leave no gap: ["a", 1, "b"] yields two entries, with "b" at index 1.
        for (unsigned i = 0; i < count; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(v, i);
            if (jsc_value_is_string(item)) {
                char* s = jsc_value_to_string(item);
                out.emplace_back(s);
                g_free(s);
            }
            g_object_unref(item);
        }
    }
    g_object_unref(v);
    return out;
}

}  // namespace kova::web::host
