// Arbitrary bytes as keys and strings of a written object: the text is well-formed UTF-8,
// the engine's reader accepts it, and a value that was well-formed UTF-8 reads back as it was
// written while any other value reads back as well-formed UTF-8 of no more replacement
// characters than it had bytes from 0x80 up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/process/persistence/json.h"
#include "platform/web_view/common/utf8_form.h"

namespace {

std::string_view untilNul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::size_t highBytes(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += static_cast<unsigned char>(c) >= 0x80 ? 1 : 0;
    return count;
}

std::size_t replacements(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string_view::npos; at = text.find("\xEF\xBF\xBD", at + 3)) ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = size / 2;
    const std::string_view value = untilNul(bytes.substr(0, cut));
    const std::string_view other = bytes.substr(cut);

    kova::JsonWriter writer;
    writer.beginObject();
    writer.key("v");
    writer.string(value);
    writer.key(other);  // a key of any bytes
    writer.int64(1);
    writer.out += "}";
    if (!kova::web::isWellFormedUtf8(writer.out)) std::abort();
    if (!kova::parseJsonObjectMembers(writer.out, nullptr)) {
        // Only a repeated key may fail the reader: the writer escapes no letter, so the
        // second key decodes to "v" only when it was written as "v".
        if (untilNul(other) != "v") std::abort();
        return 0;
    }
    const std::string read = kova::getJsonString(writer.out, "v");
    if (!kova::web::isWellFormedUtf8(read)) std::abort();
    if (kova::web::isWellFormedUtf8(value) ? read != value : replacements(read) > highBytes(value) + replacements(value))
        std::abort();

    // The body escaping on its own, NUL bytes included.
    std::string body = "{\"b\":\"";
    kova::appendJsonStringBody(body, bytes);
    body += "\"}";
    if (!kova::web::isWellFormedUtf8(body) || !kova::parseJsonObjectMembers(body, nullptr)) std::abort();
    return 0;
}
