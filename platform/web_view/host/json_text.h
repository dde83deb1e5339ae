// JSON for the host: text is written by hand and read through JavaScriptCore's own parser
// in a context of its own, apart from any page.
#pragma once

#include <jsc/jsc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::web::host {

// The quoted, escaped JSON string of UTF-8 text.
std::string quote(std::string_view text);

// One parsed message: members are read by name; absent or mistyped members read as nothing.
class JsonObject {
public:
    JsonObject(JSCContext* context, const std::string& text);
    ~JsonObject();
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    bool valid() const { return value_ != nullptr; }
    std::optional<std::string> string(const char* name) const;
    std::optional<std::int64_t> integer(const char* name) const;
    std::optional<bool> boolean(const char* name) const;
    // A member's value written back as JSON text ("null" when absent).
    std::string json(const char* name) const;
    // The member's array of strings; non-strings are skipped.
    std::vector<std::string> strings(const char* name) const;

private:
    JSCValue* member(const char* name) const;
    JSCValue* value_ = nullptr;
};

}  // namespace kova::web::host
