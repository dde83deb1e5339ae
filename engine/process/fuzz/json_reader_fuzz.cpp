// Hostile text through the reader, then the members written back and read again.
#include "engine/process/persistence/json.h"
#include "platform/web_view/common/utf8_form.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<kova::JsonMember> members;
    const bool parsed = kova::parseJsonObjectMembers(text, &members);
    check(parsed || members.empty());
    check(parsed == kova::parseJsonObjectMembers(text, nullptr));

    // Lookups by a key taken from the input and by a few fixed ones.
    std::vector<std::string> keys = {"a", "command", "", "id"};
    if (!members.empty()) {
        std::string decoded;
        bool asciiOnly = false;
        if (kova::unescapeJsonString(members.front().key, &decoded, &asciiOnly) && asciiOnly &&
            !hasNul(decoded)) {
            keys.push_back(decoded);
        }
    }
    for (const std::string& key : keys) {
        std::string value;
        bool present = false;
        const bool found = kova::findJsonMember(text, key.c_str(), &value, &present);
        check(found == parsed);
        if (found && present) {
            std::size_t position = 0;
            check(kova::scanJsonValue(value, position, 1) && position == value.size());
        }
        const std::string decoded = kova::getJsonString(text, key.c_str());
        if (!decoded.empty()) {
            check(found && present && value.size() >= 2 && value.front() == '"');
        }

        // The request lookups differ only where a key repeats: they may find what the
        // strict reader refused, never the other way round, and agree whenever it parsed.
        std::string requestValue;
        bool requestPresent = false;
        const bool requestFound = kova::findRequestMember(text, key.c_str(), &requestValue, &requestPresent);
        const std::string requestDecoded = kova::getRequestString(text, key.c_str());
        if (parsed) {
            check(requestFound && requestPresent == present && requestDecoded == decoded);
            if (present) check(requestValue == value);
        }
        if (requestFound && requestPresent) {
            std::size_t position = 0;
            check(kova::scanJsonValue(requestValue, position, 1) && position == requestValue.size());
        }
        if (!requestDecoded.empty()) {
            check(requestFound && requestPresent && requestValue.front() == '"');
        }
    }

    if (!parsed) {
        return 0;
    }

    // Keys and string values written back through the writer must read again to the same.
    kova::JsonWriter writer;
    writer.beginObject();
    std::vector<std::string> writtenKeys;
    for (const kova::JsonMember& member : members) {
        std::string key;
        bool asciiOnly = false;
        if (!kova::unescapeJsonString(member.key, &key, &asciiOnly) || !asciiOnly ||
            hasNul(key)) {
            continue;
        }
        writer.key(key);
        writer.out += member.value;
        writer.needComma = true;
        writtenKeys.push_back(key);
    }
    writer.out += "}";
    writer.needComma = true;

    std::vector<kova::JsonMember> reread;
    check(kova::parseJsonObjectMembers(writer.out, &reread));
    check(reread.size() == writtenKeys.size());
    for (std::size_t i = 0; i < reread.size(); ++i) {
        check(kova::jsonStringEquals(reread[i].key, writtenKeys[i].c_str()));
        const std::string again = kova::getJsonString(writer.out, writtenKeys[i].c_str());
        check(again == kova::getJsonString(text, writtenKeys[i].c_str()));
    }

    // A decoded string written as a value reads back unchanged when it holds no NUL and is
    // well-formed UTF-8; any other reads back as well-formed UTF-8.
    for (const std::string& key : writtenKeys) {
        const std::string decoded = kova::getJsonString(text, key.c_str());
        if (hasNul(decoded)) {
            continue;
        }
        kova::JsonWriter single;
        single.beginObject();
        single.key("v");
        single.string(decoded);
        single.out += "}";
        const std::string back = kova::getJsonString(single.out, "v");
        check(kova::web::isWellFormedUtf8(single.out) && kova::web::isWellFormedUtf8(back));
        if (kova::web::isWellFormedUtf8(decoded)) check(back == decoded);
    }
    return 0;
}
